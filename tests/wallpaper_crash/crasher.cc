// A small program that crashes on purpose, for the crash dump tests. It runs its work through the
// same outer frame as the host's entry (RunWithCrashGuard) and crashes the way its first argument
// says. Before a crash it prints "fault-tid=<tid> threads=<count>" on standard output, and the faulting frame
// holds kStackMarker on its stack.
//
//   crasher MODE [--drop-to-nobody]
//
// The footer file named by CRASHER_FOOTER_FILE receives "footer" from a static object's
// destructor: it is written only when the process ends through the normal exit path.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <ctime>

#include "platform/crash_handler.h"
#include "crash/crash_dump.h"

namespace {

constexpr std::uint64_t kStackMarker = 0x5a4b3c2d1e0f9a8bULL;

std::string g_mode;

struct Footer {
  ~Footer() {
    const char* path = std::getenv("CRASHER_FOOTER_FILE");
    if (path == nullptr) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t ignored = write(fd, "footer\n", 7);
    (void)ignored;
    close(fd);
  }
} g_footer;

// The threads of the process now (a sanitizer runtime may add its own).
int CountThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

void ReportFaultingThread() {
  char line[64];
  int n = std::snprintf(line, sizeof(line), "fault-tid=%ld threads=%d\n",
                        static_cast<long>(syscall(SYS_gettid)), CountThreads());
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
  (void)ignored;
}

// The address is read from a volatile, so the compiler keeps a plain store that faults.
volatile std::uintptr_t g_bad_address = 16;

[[gnu::noinline]] void Crash(const std::string& kind) {
  volatile std::uint64_t marker[4] = {kStackMarker, kStackMarker, kStackMarker, kStackMarker};
  ReportFaultingThread();
  if (kind == "segv") {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  } else if (kind == "fpe") {
    // An integer division by zero in the processor (not in C++, where it is undefined).
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx",
                 "cc");
  } else if (kind == "ill") {
    asm volatile("ud2");
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "bus") {
    char path[] = "/tmp/crasher-bus-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    if (fd >= 0 && ftruncate(fd, 4096) == 0) {
      void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED && ftruncate(fd, 0) == 0) *static_cast<volatile char*>(map) = 1;
    }
  } else if (kind == "throw") {
    throw std::runtime_error("crasher");
  }
  (void)marker[0];
}

// Recurses until the thread's stack is exhausted; the limit is never reached.
volatile int g_depth_limit = 1 << 30;

[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) ReportFaultingThread();
  if (depth >= g_depth_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void OnWorker(const std::string& kind) {
  platform::InstallThreadAltStack();
  if (kind == "overflow") {
    Recurse(0);
  } else {
    Crash(kind);
  }
}

int Body() {
  const std::string& mode = g_mode;
  if (mode.rfind("worker-", 0) == 0) {
    std::thread worker(OnWorker, mode.substr(7));
    worker.join();
    return 3;  // not reached
  }
  if (mode == "main-overflow") {
    Recurse(0);
    return 3;
  }
  if (mode.rfind("main-", 0) == 0) {
    Crash(mode.substr(5));
    return 3;
  }
  if (mode == "two-threads") {
    std::atomic<int> ready{0};
    auto run = [&ready] {
      platform::InstallThreadAltStack();
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      Crash("segv");
    };
    std::thread a(run);
    std::thread b(run);
    a.join();
    b.join();
    return 3;
  }
  if (mode == "second-fault") {
    // The first fault ends in the guard; the entry then faults again outside it.
    Crash("segv");
    return 3;
  }
  if (mode == "no-fault") return 7;
  if (mode == "print-time") {
    // The crash handlers' clock beside the C library's, for the time-stamp check.
    platform::LocalTime mine;
    platform::GetLocalTimeSignalSafe(&mine);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::printf("mine=%04d-%02d-%02d %02d:%02d:%02d.%d\n", mine.year, mine.month, mine.day,
                mine.hour, mine.minute, mine.second, mine.milliseconds);
    std::printf("libc=%04d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return 0;
  }
  return 2;
}

void DropToNobody() {
  if (geteuid() != 0) return;
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_mode = argv[1];
  if (argc > 2 && std::strcmp(argv[2], "--drop-to-nobody") == 0) DropToNobody();
  int result = zarn::base::RunWithCrashGuard(Body);
  if (g_mode == "second-fault") Crash("segv");
  return result;
}
