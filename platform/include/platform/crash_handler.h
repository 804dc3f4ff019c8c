#ifndef PLATFORM_CRASH_HANDLER_H_
#define PLATFORM_CRASH_HANDLER_H_

#include <cstddef>
#include <cstdint>

#include "platform/local_time.h"

namespace platform {

// A fault that reached a crash handler: which fault it was, where, and the register state of the
// thread it interrupted. Opaque here; filters pass it on to MiniDumpWriteDump (minidump.h).
struct ExceptionPointers;

// What a filter answers: kExceptionExecuteHandler ends the fault's handling (the guard's handler
// runs, or the process ends); kExceptionContinueSearch passes the fault on.
inline constexpr int kExceptionContinueSearch = 0;
inline constexpr int kExceptionExecuteHandler = 1;

// A filter runs inside a signal handler, on the faulting thread's alternate stack, while the
// other threads keep running. It may do async-signal-safe work only.
using ExceptionFilter = int (*)(ExceptionPointers* pointers);

// Installs |filter| as the process-wide filter for faults that no guard handles, and returns the
// filter that was installed before (null at first). The first call arms the process: handlers
// for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate signal stack, a terminate
// handler for uncaught C++ exceptions, and the calling thread's alternate stack.
//
// Whatever the filter answers, the process then ends by the fault's signal (an uncaught
// exception ends it by SIGABRT): the system's default handling of that signal takes over. A
// second fault that arrives while the first one's filter runs on another thread waits for that
// filter to finish before it ends the process, so a crash dump being written is never cut short.
// Call it from the main thread before other threads start.
ExceptionFilter SetUnhandledExceptionFilter(ExceptionFilter filter);

// Gives the calling thread its own alternate signal stack, so a fault caused by a stack overflow
// can still be handled. Every thread that may fault must call it once at its start (the main
// thread gets one from SetUnhandledExceptionFilter). The stack is taken before any fault and
// released when the thread ends. Returns false when no stack could be set up; the thread then
// still gets its faults handled unless its own stack is exhausted.
bool InstallThreadAltStack();

// Runs body(context) on the calling thread inside a guard. A fault on this thread while the body
// runs (a signal of the set above, or a C++ exception that leaves the body) is given to
// |filter|. When the filter answers kExceptionExecuteHandler, the body is abandoned at once (no
// destructors of its frames run) and RunGuarded returns false. Otherwise the fault goes on to
// the unhandled-exception filter. Returns true with *result set to the body's result when the
// body returns. One guard per process at a time; call it from the thread that called
// SetUnhandledExceptionFilter.
using GuardedBody = int (*)(void* context);
bool RunGuarded(GuardedBody body, void* context, ExceptionFilter filter, int* result);

// Returns the signal number of the fault (SIGABRT for an uncaught C++ exception).
int ExceptionCode(const ExceptionPointers* pointers);

// Async-signal-safe helpers for filters.

// Fills |time| with the local time now. The offset from UTC is the one in force when the process
// was armed (SetUnhandledExceptionFilter); a daylight-saving change after that is not seen,
// because the time-zone database cannot be read safely inside a signal handler.
void GetLocalTimeSignalSafe(LocalTime* time);

// Writes the executable's full path as wide text into |buffer| of |count| characters, cut to
// count - 1 characters and always NUL-terminated when count > 0. Returns the characters written
// (without the terminator), |count| when the path was cut, 0 on failure.
std::size_t GetModuleFileNameSignalSafe(wchar_t* buffer, std::size_t count);

// The process and thread identifiers (the kernel's pid and tid).
std::uint32_t CurrentProcessIdSignalSafe();
std::uint32_t CurrentThreadIdSignalSafe();

// Writes |text| to the debugger output, as DebugOutputSignalSafe does (see debug_output.h).
void DebugOutputWSignalSafe(const wchar_t* text);

}  // namespace platform

#endif  // PLATFORM_CRASH_HANDLER_H_
