/*
 * Wraps platform calls for the updater. A named event detects a second running instance. A process
 * snapshot is walked by executable name so a matching process can be found and ended by id. Folder
 * trees are deleted through the platform layer.
 */
#include "app/process_utils.h"

#include <cwctype>

#include "app/text_utils.h"
#include "platform/file_system.h"

namespace {

// Case-insensitive comparison of two file names.
bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int CheckSingleInstance(const std::wstring& name, std::unique_ptr<platform::NamedEvent>* handle) {
  // Because the start value is kOther, a failed Create that reports no code still returns 1.
  platform::Error error = platform::Error::kOther;
  *handle = platform::NamedEvent::Create(UnicodeToAnsi(name), /*initially_signalled=*/false, &error);
  // Access denied is taken to mean another process holds the name, so 0 is returned.
  if (!*handle) return error == platform::Error::kAccessDenied ? 0 : 1;
  // Create can succeed on an existing event; the handle is released so |*handle| is null on this 0
  // return.
  if (error == platform::Error::kAlreadyExists) {
    handle->reset();
    return 0;
  }
  return 1;
}

bool ProcessSnapshot::Open(std::uint32_t flags, std::uint32_t /*processId*/) {
  held_ = false;
  processes_.clear();
  next_ = 0;
  // Zero flags leave the snapshot empty and not held.
  if (flags == 0) return false;
  processes_ = platform::SnapshotProcesses();
  // An empty list counts as failure, so FindProcessByName then returns false at once.
  held_ = !processes_.empty();
  return held_;
}

bool ProcessSnapshot::FindProcessByName(const std::wstring& name, ProcessEntry* entry) {
  if (!held_ || entry == nullptr || entry->size != sizeof(ProcessEntry)) return false;
  while (next_ < processes_.size()) {
    // next_ advances before the match test, so a following call resumes after this process.
    const platform::ProcessEntry& process = processes_[next_++];
    if (process.pid == 0) continue;
    // The ANSI name is widened before it is compared with the wide |name|.
    std::wstring exe = AnsiToUnicode(process.exe_name);
    if (SameNameIgnoringCase(exe, name)) {
      entry->processId = process.pid;
      entry->exeFile = exe;
      return true;
    }
  }
  return false;
}

bool KillProcessById(std::uint32_t processId, std::uint32_t /*exitCode*/) {
  return platform::TerminateProcessById(processId);
}

bool KillProcessByName(const std::wstring& exeName, std::uint32_t exitCode) {
  ProcessSnapshot snapshot;
  // kSnapAll is non-zero, so Open fails only when no process was listed.
  if (!snapshot.Open(ProcessSnapshot::kSnapAll, 0)) return false;
  ProcessEntry entry;
  entry.size = sizeof(ProcessEntry);
  if (!snapshot.FindProcessByName(exeName, &entry)) return false;
  return KillProcessById(entry.processId, exitCode);
}

bool DeleteDirectoryTree(const std::string& path) { return platform::DeleteTree(path); }
