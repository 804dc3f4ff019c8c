#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

constexpr char kDefaultFolder[] = "/dev/shm/platform-events";

// Turns an event name into a file name: the "Global\" or "Local\" prefix is dropped, letters,
// digits, '_', '-' and '.' stay, every other byte becomes %XX. An empty result is refused.
bool FileNameFor(std::string_view name, std::string* out) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty() || name.size() > 200) return false;
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && !out->empty());
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
  return true;
}

// Makes the machine-wide folder: world-writable with the sticky bit, like /tmp, so that every
// user can create events and nobody can remove another user's.
bool EnsureFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 01777) == 0) {
    chmod(folder.c_str(), 01777);  // mkdir applies the umask.
    return true;
  }
  return errno == EEXIST;
}

// Serialises create, open and close of events across processes, so that "is anybody holding
// this file" and "take it" happen as one step. Held for microseconds.
class CreationGuard {
 public:
  explicit CreationGuard(const std::string& folder) {
    std::string path = folder + "/.guard";
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      fchmod(fd_, 0644);
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~CreationGuard() {
    if (fd_ >= 0) close(fd_);
  }
  CreationGuard(const CreationGuard&) = delete;
  CreationGuard& operator=(const CreationGuard&) = delete;

 private:
  int fd_ = -1;
};

bool WriteState(int fd, bool signalled) {
  char c = signalled ? '1' : '0';
  if (ftruncate(fd, 1) != 0) return false;
  return pwrite(fd, &c, 1, 0) == 1;
}

}  // namespace

struct NamedEvent::Impl {
  std::string folder;
  std::string path;
  int fd = -1;
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedEvent::~NamedEvent() {
  CreationGuard guard(impl_->folder);
  // Turning our shared lock into an exclusive one succeeds only when no other holder is left;
  // then the name ends with us.
  if (flock(impl_->fd, LOCK_EX | LOCK_NB) == 0) unlink(impl_->path.c_str());
  close(impl_->fd);
}

std::string NamedEvent::Folder() {
  const char* folder = std::getenv("PLATFORM_EVENT_DIR");
  if (folder != nullptr && *folder != '\0') return folder;
  return kDefaultFolder;
}

std::string NamedEvent::FileFor(const std::string& name) {
  std::string file;
  if (!FileNameFor(name, &file)) return std::string();
  return Folder() + "/" + file;
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool initially_signalled,
                                               Error* error) {
  auto impl = std::make_unique<Impl>();
  impl->folder = Folder();
  std::string file;
  if (!FileNameFor(name, &file)) {
    *error = Error::kInvalidName;
    return nullptr;
  }
  if (!EnsureFolder(impl->folder)) {
    *error = ErrorFromOsCode(errno);
    return nullptr;
  }
  impl->path = impl->folder + "/" + file;
  CreationGuard guard(impl->folder);
  impl->fd = open(impl->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->fd < 0) {
    *error = errno == EACCES || errno == EPERM || errno == ELOOP ? Error::kAccessDenied
                                                                 : ErrorFromOsCode(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(impl->fd, &st) != 0 || st.st_uid != geteuid()) {
    // Another user's event that happens to be readable to us is still not ours to hold.
    close(impl->fd);
    *error = Error::kAccessDenied;
    return nullptr;
  }
  if (flock(impl->fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds the name: whatever the file says is left over from an ended holder.
    fchmod(impl->fd, 0600);
    if (!WriteState(impl->fd, initially_signalled)) {
      int saved = errno;
      close(impl->fd);
      *error = ErrorFromOsCode(saved);
      return nullptr;
    }
    flock(impl->fd, LOCK_SH);
    *error = Error::kOk;
  } else {
    flock(impl->fd, LOCK_SH);
    *error = Error::kAlreadyExists;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(impl)));
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name, Error* error) {
  auto impl = std::make_unique<Impl>();
  impl->folder = Folder();
  std::string file;
  if (!FileNameFor(name, &file)) {
    *error = Error::kInvalidName;
    return nullptr;
  }
  impl->path = impl->folder + "/" + file;
  CreationGuard guard(impl->folder);
  impl->fd = open(impl->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (impl->fd < 0) {
    *error = errno == ELOOP ? Error::kAccessDenied : ErrorFromOsCode(errno);
    return nullptr;
  }
  if (flock(impl->fd, LOCK_EX | LOCK_NB) == 0) {
    // A file without a holder is a leftover: the event does not exist.
    close(impl->fd);
    *error = Error::kFileNotFound;
    return nullptr;
  }
  flock(impl->fd, LOCK_SH);
  *error = Error::kOk;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(impl)));
}

bool NamedEvent::Signal() { return WriteState(impl_->fd, true); }

bool NamedEvent::Reset() { return WriteState(impl_->fd, false); }

bool NamedEvent::IsSignalled() {
  char c = 0;
  return pread(impl_->fd, &c, 1, 0) == 1 && c == '1';
}

bool NamedEvent::Wait(std::int64_t timeout_ms) {
  // Any write to the file wakes us; the file's first byte is the truth.
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return false;
  if (inotify_add_watch(ifd, impl_->path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    close(ifd);
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool signalled = false;
  for (;;) {
    if (IsSignalled()) {
      signalled = true;
      break;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{ifd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) break;
    char drain[4096];
    while (read(ifd, drain, sizeof(drain)) > 0) {
    }
  }
  close(ifd);
  return signalled;
}

}  // namespace platform
