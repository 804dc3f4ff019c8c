#ifndef PLATFORM_APPEND_FILE_H_
#define PLATFORM_APPEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// A file opened for writing at its end, shared with readers and other writers. Every write
// lands at the end of the file as it is at that moment, even when another process appends too.
// One object may be used by one thread at a time.
class AppendFile {
 public:
  ~AppendFile();  // closes the file
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens |path| for writing, creating it empty (mode 0644 before the umask) when it does not
  // exist, keeping its contents when it does. Returns null on failure with |*error| set.
  static std::unique_ptr<AppendFile> Open(const std::string& path, Error* error);

  // Writes all |length| bytes at the end of the file. Returns false on a failed write.
  bool Append(const void* data, std::size_t length);

  // Waits until the written data is on the storage device, not only in the system's cache.
  bool FlushToDevice();

  // Reads the file's current size in bytes.
  bool Size(std::uint64_t* size) const;

 private:
  explicit AppendFile(int fd);
  int fd_;
};

// True when something (a file, a folder, ...) exists at |path|.
bool PathExists(const std::string& path);

// Reads the size in bytes of the file at |path|. False when it cannot be read.
bool FileSizeAt(const std::string& path, std::uint64_t* size);

// Removes the file at |path|. False when it did not exist or could not be removed.
bool RemoveFileAt(const std::string& path);

// Writes |length| bytes to the process's standard error, whole. False when standard error is
// closed or the write failed.
bool WriteStandardError(const char* data, std::size_t length);

}  // namespace platform

#endif  // PLATFORM_APPEND_FILE_H_
