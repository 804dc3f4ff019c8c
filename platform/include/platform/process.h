#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::uint32_t;

struct ProcessEntry {
  ProcessId pid = 0;
  // Base name of the process's executable file (narrow text), for example "Update".
  std::string exe_name;
};

// Lists the processes of the system at this moment, in ascending process id order. The
// executable name comes from the executable link, or the short command name when that link
// cannot be read (another user's process, a kernel thread).
std::vector<ProcessEntry> SnapshotProcesses();

// Returns this process's id.
ProcessId CurrentProcessId();

// Ends the process at once. The exit code cannot be chosen here: the process ends by SIGKILL.
// Returns false when the process does not exist or may not be ended by this user.
bool TerminateProcessById(ProcessId pid);

// Returns true while a process with |pid| exists (a zombie counts as ended).
bool ProcessIsRunning(ProcessId pid);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
