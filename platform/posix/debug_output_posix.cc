#include "platform/debug_output.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

// The target is chosen once, before main, so that the signal-safe path only reads an int.
// -1: syslog; otherwise a descriptor opened for appending.
int OpenTarget(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  if (std::strcmp(path, "-") == 0) return STDERR_FILENO;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd;  // -1 on failure falls back to syslog.
}

std::atomic<int> g_target_fd{OpenTarget(std::getenv("DEBUG_OUTPUT_FILE"))};

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  const int fd = g_target_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    WriteAll(fd, text, std::strlen(text));
    return;
  }
  syslog(LOG_USER | LOG_DEBUG, "%s", text);
}

void DebugOutputW(const wchar_t* text) {
  if (text == nullptr) return;
  DebugOutput(WideToUtf8(text).c_str());
}

void DebugOutputSignalSafe(const char* text, std::size_t length) {
  const int fd = g_target_fd.load(std::memory_order_acquire);
  WriteAll(fd >= 0 ? fd : STDERR_FILENO, text, length);
}

void SetDebugOutputFile(const std::string& path) {
  const int old_fd = g_target_fd.exchange(OpenTarget(path.c_str()), std::memory_order_acq_rel);
  if (old_fd > STDERR_FILENO) close(old_fd);
}

}  // namespace platform
