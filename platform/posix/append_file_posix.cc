/*
 * Wraps a descriptor opened for appending, plus small path helpers. Open creates the file when
 * needed, refuses anything but a regular file, then clears O_NONBLOCK; Append writes each buffer
 * whole, FlushToDevice pushes the data to the device, and Size reports the current length. The
 * object owns its descriptor and closes it when destroyed.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Retries after EINTR and after short writes, moving past the bytes already written; any other
// error returns false with those earlier bytes left in the file.
bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AppendFile::AppendFile(int fd) : fd_(fd) {}

AppendFile::~AppendFile() { close(fd_); }

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, Error* error) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO in the file's place from blocking the open; it is cleared below.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error != nullptr) *error = ErrorFromOsCode(errno);
    return nullptr;
  }
  struct stat st;
  // A FIFO or device in the path's place is refused as kAccessDenied; F_SETFL then drops
  // O_NONBLOCK so later writes block normally.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
    close(fd);
    if (error != nullptr) *error = Error::kAccessDenied;
    return nullptr;
  }
  if (error != nullptr) *error = Error::kOk;
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

bool AppendFile::Append(const void* data, std::size_t length) {
  // O_APPEND moves each write to the end of the file atomically.
  return WriteAll(fd_, static_cast<const char*>(data), length);
}

bool AppendFile::FlushToDevice() {
  int rc;
  do {
    // fdatasync is retried while interrupted by a signal.
    rc = fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool AppendFile::Size(std::uint64_t* size) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool FileSizeAt(const std::string& path, std::uint64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool RemoveFileAt(const std::string& path) { return unlink(path.c_str()) == 0; }

bool WriteStandardError(const char* data, std::size_t length) {
  return WriteAll(STDERR_FILENO, data, length);
}

}  // namespace platform
