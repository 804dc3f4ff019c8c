#ifndef UPDATE_APP_PROCESS_UTILS_H_
#define UPDATE_APP_PROCESS_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/process.h"

// Creates the named, manual-reset, unsignalled event |name| and stores it in |*handle|.
// Returns 1 when this process is alone with the name (or the event could not be created for a
// reason other than access denied), 0 when another process holds it. On 0 after an "already
// exists" the handle has been closed again and |*handle| is null.
int CheckSingleInstance(const std::wstring& name, std::unique_ptr<platform::NamedEvent>* handle);

// One process of a snapshot. |size| must be set by the caller to sizeof(ProcessEntry) before a
// search, as a guard against mismatched callers.
struct ProcessEntry {
  std::uint32_t size = 0;
  std::uint32_t processId = 0;
  std::wstring exeFile;
};

// A snapshot of the system's processes, walked by FindProcessByName.
class ProcessSnapshot {
 public:
  // All kinds of snapshot data; the only flags the updater uses.
  static constexpr std::uint32_t kSnapAll = 0x0F;

  // Drops a held snapshot; with non-zero |flags| takes a new one. Returns whether one is held.
  bool Open(std::uint32_t flags, std::uint32_t processId);

  // Advances to the next process whose executable file name equals |name| without regard to
  // case (process id 0 is passed over) and fills |*entry|. Returns false when the snapshot is
  // exhausted, none is held, or entry->size is not sizeof(ProcessEntry).
  bool FindProcessByName(const std::wstring& name, ProcessEntry* entry);

 private:
  bool held_ = false;
  std::vector<platform::ProcessEntry> processes_;
  std::size_t next_ = 0;
};

// Ends process |processId| at once. The exit code is ignored on this platform (the process ends
// by SIGKILL). Returns false when the process cannot be opened or ended.
bool KillProcessById(std::uint32_t processId, std::uint32_t exitCode);

// Ends the first process (lowest id) whose executable file name is |exeName|, ignoring case.
// Returns false when none matches.
bool KillProcessByName(const std::wstring& exeName, std::uint32_t exitCode);

// Removes the folder |path| with everything in it, silently, for good. Links inside are removed,
// never followed. Returns true on success.
bool DeleteDirectoryTree(const std::string& path);

#endif  // UPDATE_APP_PROCESS_UTILS_H_
