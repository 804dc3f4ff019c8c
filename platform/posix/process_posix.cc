/*
 * Lists and controls processes through /proc and signals. SnapshotProcesses walks the numeric
 * /proc entries and names each one by its executable's base name, or by comm when the link cannot
 * be read. It returns the list sorted by pid. ProcessIsRunning reads the state letter in
 * /proc/<pid>/stat, and TerminateProcessById sends SIGKILL.
 */
#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

// Only all-digit names that fit in 32 bits are pids; entries such as "self" are skipped.
bool ParsePid(const char* name, ProcessId* pid) {
  if (*name == '\0') return false;
  unsigned long value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // Checked after each digit, so an overlong name is rejected before the value can wrap.
    if (value > UINT32_MAX) return false;
  }
  *pid = static_cast<ProcessId>(value);
  return true;
}

std::string ExeNameOf(ProcessId pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  // readlink does not add a NUL, so the returned length n bounds the path.
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    // A replaced executable reads as "/path/name (deleted)".
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.resize(path.size() - kDeleted.size());
    }
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Used when the link cannot be read; an empty name means the process is gone.
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> entries;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent* entry = readdir(dir)) {
    ProcessId pid;
    if (!ParsePid(entry->d_name, &pid)) continue;
    std::string name = ExeNameOf(pid);
    if (name.empty()) continue;  // The process ended while we looked.
    entries.push_back(ProcessEntry{pid, std::move(name)});
  }
  closedir(dir);
  // readdir gives no order, so the list is sorted here.
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return entries;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(getpid()); }

bool TerminateProcessById(ProcessId pid) {
  // Zero would signal the caller's process group, and values above INT_MAX would become negative
  // pid_t values that name groups.
  if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool ProcessIsRunning(ProcessId pid) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used, and
  // the state letter comes after the following space.
  auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  char state = line[paren + 2];
  // Zombie and dead processes count as not running.
  return state != 'Z' && state != 'X';
}

}  // namespace platform
