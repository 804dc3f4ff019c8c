// Async-signal-safety: WriteCrashDump and SubThreadExceptionFilter run inside fatal-signal
// handlers, on the faulting thread, while other threads keep running. They only use an atomic
// flag, stack buffers, the async-signal-safe helpers of the platform layer and the
// async-signal-safe formatter: no allocation, no locks, no logging, no stdio.
#include "crash/crash_dump.h"

#include <atomic>

#include "platform/minidump.h"
#include "platform/module.h"
#include "crash/signal_safe_format.h"

namespace zarn::base {
namespace {

std::atomic<bool> g_dump_written{false};

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kTimeStampSize = 50;

int CallBody(void* context) {
  auto body = *static_cast<int (**)()>(context);
  return body();
}

}  // namespace

int WriteCrashDump(platform::ExceptionPointers* pointers) {
  if (g_dump_written.exchange(true)) return platform::kExceptionContinueSearch;

  platform::LocalTime now;
  platform::GetLocalTimeSignalSafe(&now);
  wchar_t stamp[kTimeStampSize];
  FormatToBufferSignalSafe(stamp, kTimeStampSize, L"%04d%02d%02d.%02d.%02d.%02d.%04d", now.year,
                           now.month, now.day, now.hour, now.minute, now.second,
                           now.milliseconds);

  wchar_t folder[kMaxPath + 1] = {};
  std::size_t length = platform::GetModuleFileNameSignalSafe(folder, kMaxPath);
  // A path cut to the buffer would name some other folder: no dump rather than a stray one.
  bool folder_known = length < kMaxPath;
  for (std::size_t i = length; i > 0; --i) {
    if (folder[i - 1] == static_cast<wchar_t>(platform::kPathSeparator)) {
      folder[i] = L'\0';
      break;
    }
  }

  long pid = static_cast<long>(platform::CurrentProcessIdSignalSafe());
  wchar_t name[kMaxPath + 1] = {};
  std::uint32_t formatted = FormatToBufferSignalSafe(name, kMaxPath, L"%s%s_%ld_%s.dmp", folder,
                                                     L"Brisova.exe", pid, stamp);
  if (folder_known && formatted == 0) {
    platform::DumpFile file = platform::CreateDumpFile(name);
    if (file != platform::kInvalidDumpFile) {
      platform::MiniDumpWriteDump(file, platform::CurrentThreadIdSignalSafe(), pointers);
      platform::CloseDumpFile(file);
    }
  }
  return platform::kExceptionExecuteHandler;
}

int SubThreadExceptionFilter(platform::ExceptionPointers* pointers) {
  platform::DebugOutputWSignalSafe(L"Create a dump file sine an exception occurred in sub-thread.\n");
  return WriteCrashDump(pointers);
}

int RunWithCrashGuard(int (*body)()) {
  platform::SetUnhandledExceptionFilter(SubThreadExceptionFilter);
  int result = 0;
  if (!platform::RunGuarded(CallBody, &body, WriteCrashDump, &result)) {
    // The body was abandoned at a fault: the process may hold locks that will never be released,
    // so the text goes out the signal-safe way.
    platform::DebugOutputWSignalSafe(
        L"Create a dump file sine an exception occurred in main-thread.\n");
    return 0;
  }
  return result;
}

}  // namespace zarn::base
