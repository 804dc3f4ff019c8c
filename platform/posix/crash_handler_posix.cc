// Async-signal-safety: the signal handler, the terminate handler and every function marked
// "signal-safe" below run while the process is in an unknown state (a thread may hold the heap
// lock, the faulting thread's stack may be exhausted). They only read and write state prepared
// before the fault (atomics and static buffers), make system calls, and call filters that obey
// the same rule. They never allocate, lock, use stdio or the locale, or throw.
//
// How faults map to the two ways in: a fault on the thread that runs RunGuarded, while the guard
// is active, goes first to the guard's filter and, when it asks for the handler, back into
// RunGuarded through siglongjmp; everything else goes to the unhandled-exception filter, after
// which the process ends by the fault's signal with the system's default action.
#include "platform/crash_handler.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "exception_pointers_posix.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 128 * 1024;
// Threads whose filter is running; a thread about to end the process waits for the others.
constexpr std::size_t kMaxFilterThreads = 64;
// How long a thread that ends the process waits for another thread's filter (a dump being
// written). Long enough for a dump on a slow disk, bounded so that a stuck filter cannot keep a
// crashed process alive.
constexpr long kFilterWaitLimitMs = 30000;

std::atomic<ExceptionFilter> g_unhandled_filter{nullptr};
std::atomic<bool> g_armed{false};
std::atomic<long> g_utc_offset_seconds{0};
std::atomic<std::uint32_t> g_filter_threads[kMaxFilterThreads];

// The guard of RunGuarded.
std::atomic<bool> g_guard_active{false};
std::atomic<std::uint32_t> g_guard_tid{0};
std::atomic<ExceptionFilter> g_guard_filter{nullptr};
sigjmp_buf g_guard_jump;

std::uint32_t Tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// Signal-safe. Runs |filter| and keeps the thread listed as running a filter meanwhile.
int RunFilter(ExceptionFilter filter, ExceptionPointers* pointers, std::uint32_t tid) {
  if (filter == nullptr) return kExceptionContinueSearch;
  std::size_t slot = kMaxFilterThreads;
  for (std::size_t i = 0; i < kMaxFilterThreads; ++i) {
    std::uint32_t expected = 0;
    if (g_filter_threads[i].compare_exchange_strong(expected, tid)) {
      slot = i;
      break;
    }
  }
  int result = filter(pointers);
  if (slot < kMaxFilterThreads) g_filter_threads[slot].store(0);
  return result;
}

// Signal-safe. Waits (bounded) until no other thread runs a filter.
void WaitForOtherFilters(std::uint32_t tid) {
  for (long waited = 0; waited < kFilterWaitLimitMs; ++waited) {
    bool busy = false;
    for (std::size_t i = 0; i < kMaxFilterThreads; ++i) {
      std::uint32_t other = g_filter_threads[i].load();
      if (other != 0 && other != tid) busy = true;
    }
    if (!busy) return;
    struct timespec pause = {0, 1000 * 1000};
    syscall(SYS_nanosleep, &pause, nullptr);
  }
}

// Signal-safe. Hands |signal| to the system's default action on this thread. Inside a handler the
// signal stays blocked until the handler returns, and is delivered then.
void EndBySignal(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal);
}

// Signal-safe. The unhandled-exception path: filter, then the end of the process by the signal.
void HandleUnhandled(ExceptionPointers* pointers, std::uint32_t tid) {
  RunFilter(g_unhandled_filter.load(), pointers, tid);
  WaitForOtherFilters(tid);
  EndBySignal(pointers->signal);
}

// Signal-safe. The guard's path; returns only when the guard does not take the fault.
void TryGuard(ExceptionPointers* pointers, std::uint32_t tid) {
  if (!g_guard_active.load() || g_guard_tid.load() != tid) return;
  g_guard_active.store(false);
  int result = RunFilter(g_guard_filter.load(), pointers, tid);
  if (result == kExceptionExecuteHandler) siglongjmp(g_guard_jump, 1);
}

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  ExceptionPointers pointers{signal, info, static_cast<const ucontext_t*>(context)};
  std::uint32_t tid = Tid();
  TryGuard(&pointers, tid);
  HandleUnhandled(&pointers, tid);
  errno = saved_errno;
  // Returning delivers the signal raised by EndBySignal with its default action.
}

// The signal information under which an uncaught C++ exception is reported: SIGABRT, as if the
// thread had aborted itself. (The caller takes the register context in its own frame.)
siginfo_t AbortInfo() {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  info.si_signo = SIGABRT;
  info.si_code = SI_TKILL;
  return info;
}

[[noreturn]] void OnTerminate() {
  ucontext_t context;
  getcontext(&context);
  siginfo_t info = AbortInfo();
  ExceptionPointers pointers{SIGABRT, &info, &context};
  std::uint32_t tid = Tid();
  TryGuard(&pointers, tid);
  HandleUnhandled(&pointers, tid);
  _exit(128 + SIGABRT);  // not reached: the signal above ends the process
}

// The calling thread's alternate signal stack, released when the thread ends.
class ThreadAltStack {
 public:
  ~ThreadAltStack() {
    if (memory_ == nullptr) return;
    stack_t current;
    // Give back the stack that was there before, unless ours is not the current one any more.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_base()) {
      if (previous_.ss_flags & SS_DISABLE) {
        stack_t off;
        std::memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      } else {
        sigaltstack(&previous_, nullptr);
      }
    }
    munmap(memory_, kAltStackSize + page_size());
  }

  bool Install() {
    if (memory_ != nullptr) return true;
    void* memory = mmap(nullptr, kAltStackSize + page_size(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    // The lowest page stays inaccessible, so an overflow of the handler's stack faults at once.
    mprotect(memory, page_size(), PROT_NONE);
    memory_ = memory;
    stack_t stack;
    std::memset(&stack, 0, sizeof(stack));
    stack.ss_sp = stack_base();
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, &previous_) != 0) {
      munmap(memory_, kAltStackSize + page_size());
      memory_ = nullptr;
      return false;
    }
    return true;
  }

 private:
  static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  void* stack_base() const { return static_cast<char*>(memory_) + page_size(); }

  void* memory_ = nullptr;
  stack_t previous_{};
};

thread_local ThreadAltStack t_alt_stack;

}  // namespace

bool InstallThreadAltStack() { return t_alt_stack.Install(); }

ExceptionFilter SetUnhandledExceptionFilter(ExceptionFilter filter) {
  ExceptionFilter previous = g_unhandled_filter.exchange(filter);
  if (!g_armed.exchange(true)) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds.store(local.tm_gmtoff);
    InstallThreadAltStack();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) sigaction(signal, &action, nullptr);
    std::set_terminate(OnTerminate);
  }
  return previous;
}

bool RunGuarded(GuardedBody body, void* context, ExceptionFilter filter, int* result) {
  g_guard_filter.store(filter);
  g_guard_tid.store(Tid());
  if (sigsetjmp(g_guard_jump, 1) != 0) {
    g_guard_active.store(false);
    return false;
  }
  g_guard_active.store(true);
  int value = 0;
  try {
    value = body(context);
  } catch (...) {
    // An exception that leaves the body: the guard's filter sees it as SIGABRT, with the
    // registers of this catch site (the thrower's frames are gone by now).
    g_guard_active.store(false);
    ucontext_t here;
    getcontext(&here);
    siginfo_t info = AbortInfo();
    ExceptionPointers pointers{SIGABRT, &info, &here};
    std::uint32_t tid = Tid();
    if (RunFilter(filter, &pointers, tid) == kExceptionExecuteHandler) return false;
    HandleUnhandled(&pointers, tid);
    _exit(128 + SIGABRT);  // not reached
  }
  g_guard_active.store(false);
  if (result != nullptr) *result = value;
  return true;
}

int ExceptionCode(const ExceptionPointers* pointers) {
  return pointers == nullptr ? 0 : pointers->signal;
}

void GetLocalTimeSignalSafe(LocalTime* time) {
  struct timespec now = {0, 0};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + g_utc_offset_seconds.load();
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  time->hour = static_cast<int>(rest / 3600);
  time->minute = static_cast<int>(rest % 3600 / 60);
  time->second = static_cast<int>(rest % 60);
  time->milliseconds = static_cast<int>(now.tv_nsec / 1000000);
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  time->year = static_cast<int>(year);
  time->month = static_cast<int>(month);
  time->day = static_cast<int>(day);
}

std::size_t GetModuleFileNameSignalSafe(wchar_t* buffer, std::size_t count) {
  if (buffer == nullptr || count == 0) return 0;
  buffer[0] = L'\0';
  char path[4096];
  long n = syscall(SYS_readlink, "/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return 0;
  // UTF-8 to wide text, cut to the buffer.
  std::size_t out = 0;
  long i = 0;
  while (i < n && out + 1 < count) {
    auto c = static_cast<unsigned char>(path[i++]);
    std::uint32_t cp = c;
    int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0) {
      cp = 0xfffd;
    } else if (extra > 0) {
      cp = c & (0x3f >> extra);
      for (int k = 0; k < extra; ++k) {
        if (i >= n || (static_cast<unsigned char>(path[i]) & 0xc0) != 0x80) {
          cp = 0xfffd;
          break;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(path[i++]) & 0x3f);
      }
    }
    buffer[out++] = static_cast<wchar_t>(cp);
  }
  buffer[out] = L'\0';
  return i < n ? count : out;
}

std::uint32_t CurrentProcessIdSignalSafe() {
  return static_cast<std::uint32_t>(syscall(SYS_getpid));
}

std::uint32_t CurrentThreadIdSignalSafe() { return Tid(); }

void DebugOutputWSignalSafe(const wchar_t* text) {
  if (text == nullptr) return;
  char narrow[1024];
  std::size_t n = 0;
  for (const wchar_t* p = text; *p != L'\0' && n + 4 < sizeof(narrow); ++p) {
    n += EncodeUtf8(*p, narrow + n);
  }
  DebugOutputSignalSafe(narrow, n);
}

}  // namespace platform
