#include "platform/file_copy.h"

#include <errno.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kCopyBuffer = 4096;
constexpr std::size_t kKernelCopyStep = std::size_t(1) << 30;

// Writes all |length| bytes, retrying short writes.
bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::int64_t AppendFileContents(std::FILE* from, std::FILE* to) {
  if (from == nullptr || to == nullptr) return -1;
  if (std::fflush(from) != 0 || std::fflush(to) != 0) return -1;
  if (std::fseek(to, 0, SEEK_END) != 0) return -1;
  const int in = fileno(from);
  const int out = fileno(to);
  off_t in_offset = 0;
  std::int64_t total = 0;
  bool failed = false;
  // copy_file_range copies inside the kernel (no trip through user memory) and appends at the
  // output descriptor's position, which the fseek above put at the end.
  for (;;) {
    ssize_t n = copy_file_range(in, &in_offset, out, nullptr, kKernelCopyStep, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // The kernel cannot copy between these two files (another file system, an old kernel):
    // go on from the same offset through a small buffer.
    char buffer[kCopyBuffer];
    for (;;) {
      ssize_t got = pread(in, buffer, sizeof(buffer), in_offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) {
        failed = true;
        break;
      }
      in_offset += got;
      total += got;
    }
    break;
  }
  // Bring both streams' idea of their position in line with the descriptors.
  std::fseek(to, 0, SEEK_END);
  std::fseek(from, 0, SEEK_END);
  return failed ? -1 : total;
}

}  // namespace platform
