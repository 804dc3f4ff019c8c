#ifndef WALLPAPER_CRASH_CRASH_DUMP_H_
#define WALLPAPER_CRASH_CRASH_DUMP_H_

#include "platform/crash_handler.h"

namespace zarn::base {

// Writes one minidump of the process beside the executable, named
// "<folder>Brisova.exe_<pid>_<yyyymmdd.hh.mm.ss.mmmm>.dmp". Only the first call in the process
// does anything: it claims the process-wide dump-written flag and returns
// kExceptionExecuteHandler (1), also when the file could not be created (then nothing is
// written or reported); every later call writes nothing and returns kExceptionContinueSearch (0).
// A name that does not fit in 260 characters is not cut, and an executable path longer than that
// is not cut to some other folder: no dump is written then.
// Async-signal-safe: meant to run as an exception filter on the faulting thread.
int WriteCrashDump(platform::ExceptionPointers* pointers);

// The process-wide unhandled-exception filter: writes
// "Create a dump file sine an exception occurred in sub-thread.\n" to the debugger output, then
// returns WriteCrashDump(pointers). Async-signal-safe.
int SubThreadExceptionFilter(platform::ExceptionPointers* pointers);

// The outer frame of the host's entry: installs SubThreadExceptionFilter (discarding any earlier
// filter), then runs |body| in a guard whose filter is WriteCrashDump. When the guard's handler
// runs, writes "Create a dump file sine an exception occurred in main-thread.\n" to the debugger
// output and returns 0; otherwise returns body's result. Call it from the main thread, first.
int RunWithCrashGuard(int (*body)());

}  // namespace zarn::base

#endif  // WALLPAPER_CRASH_CRASH_DUMP_H_
