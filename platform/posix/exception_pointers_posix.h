#ifndef PLATFORM_POSIX_EXCEPTION_POINTERS_POSIX_H_
#define PLATFORM_POSIX_EXCEPTION_POINTERS_POSIX_H_

#include <signal.h>
#include <ucontext.h>

namespace platform {

// What a crash handler knows about a fault: the signal, its details and the interrupted thread's
// registers. For an uncaught C++ exception the signal is SIGABRT, |info| is made up by the
// handler (si_code SI_TKILL) and |context| is the handler's own, taken with getcontext.
struct ExceptionPointers {
  int signal;
  const siginfo_t* info;
  const ucontext_t* context;
};

}  // namespace platform

#endif  // PLATFORM_POSIX_EXCEPTION_POINTERS_POSIX_H_
