#include "platform/message_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// One bound, listening socket per base name in this process, shared by the name's instances.
struct Listener {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int instances = 0;
};

std::mutex& ListenersLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::map<std::string, Listener>& Listeners() {
  static auto* listeners = new std::map<std::string, Listener>;
  return *listeners;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Makes sure |folder| is a directory that only this user can enter. A folder that someone else
// prepared (another owner, wider rights, a symbolic link) is refused rather than used.
bool EnsurePrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

bool SetCredentialPassing(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
}

}  // namespace

struct MessagePipe::Impl {
  int fd = -1;             // the connection, once there is one
  int cancel_fd = -1;      // an eventfd that Cancel makes readable
  std::string name;        // base name, for a server instance
  bool server = false;
  int last_error = 0;
  std::vector<char> rest;  // the unread part of a message read in pieces
  std::size_t rest_offset = 0;

  ~Impl() {
    if (fd >= 0) close(fd);
    if (cancel_fd >= 0) close(cancel_fd);
    if (server) ReleaseListener();
  }

  void ReleaseListener() {
    std::lock_guard<std::mutex> guard(ListenersLock());
    auto it = Listeners().find(name);
    if (it == Listeners().end() || --it->second.instances > 0) return;
    // Remove the socket file only while it is still the one we bound.
    struct stat info;
    if (lstat(it->second.path.c_str(), &info) == 0 && info.st_dev == it->second.dev &&
        info.st_ino == it->second.ino) {
      unlink(it->second.path.c_str());
    }
    close(it->second.fd);
    Listeners().erase(it);
  }

  // Waits until |wait_fd| is readable. Returns false when cancelled or on failure.
  bool WaitReadable(int wait_fd) {
    pollfd fds[2] = {{wait_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    for (;;) {
      int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        last_error = errno;
        return false;
      }
      if (fds[1].revents != 0) {
        last_error = ECANCELED;
        return false;
      }
      return true;
    }
  }
};

MessagePipe::MessagePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessagePipe::~MessagePipe() = default;

bool MessagePipe::IsValidName(const std::string& base_name) {
  if (base_name.empty() || base_name == "." || base_name == "..") return false;
  return base_name.find('/') == std::string::npos && base_name.find('\0') == std::string::npos;
}

std::string MessagePipe::Folder() {
  if (const char* dir = std::getenv("PLATFORM_PIPE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/zarn-pipes";
  }
  return "/tmp/zarn-pipes-" + std::to_string(geteuid());
}

std::string MessagePipe::PathFor(const std::string& base_name) {
  if (!IsValidName(base_name)) return "";
  std::string path = Folder() + "/" + base_name;
  sockaddr_un address;
  return FillAddress(path, &address) ? path : "";
}

std::unique_ptr<MessagePipe> MessagePipe::CreateInstance(const std::string& base_name,
                                                         Error* error) {
  std::string path = PathFor(base_name);
  if (path.empty()) {
    *error = Error::kInvalidName;
    return nullptr;
  }
  if (!EnsurePrivateFolder(Folder())) {
    *error = Error::kAccessDenied;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->cancel_fd < 0) {
    *error = Error::kOther;
    return nullptr;
  }

  std::lock_guard<std::mutex> guard(ListenersLock());
  auto it = Listeners().find(base_name);
  if (it == Listeners().end()) {
    sockaddr_un address;
    FillAddress(path, &address);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *error = Error::kOther;
      return nullptr;
    }
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (bound != 0 && errno == EADDRINUSE) {
      // A socket file is there. If nobody answers on it, it is left over from a process that
      // died; take its place. If somebody does, the name is served by another process.
      int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      bool live = probe >= 0 &&
                  connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      int probe_error = errno;
      if (probe >= 0) close(probe);
      if (live || (probe_error != ECONNREFUSED && probe_error != ENOENT)) {
        close(fd);
        *error = Error::kAccessDenied;
        return nullptr;
      }
      unlink(path.c_str());
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    struct stat info;
    if (bound != 0 || listen(fd, SOMAXCONN) != 0 || lstat(path.c_str(), &info) != 0) {
      *error = ErrorFromOsCode(errno) == Error::kAccessDenied ? Error::kAccessDenied
                                                               : Error::kOther;
      close(fd);
      return nullptr;
    }
    Listener listener;
    listener.fd = fd;
    listener.path = path;
    listener.dev = info.st_dev;
    listener.ino = info.st_ino;
    it = Listeners().emplace(base_name, listener).first;
  }
  ++it->second.instances;
  impl->server = true;
  impl->name = base_name;
  *error = Error::kOk;
  return std::unique_ptr<MessagePipe>(new MessagePipe(std::move(impl)));
}

bool MessagePipe::Connect(Error* error) {
  Impl& impl = *impl_;
  int listen_fd = -1;
  {
    std::lock_guard<std::mutex> guard(ListenersLock());
    auto it = Listeners().find(impl.name);
    if (impl.server && it != Listeners().end()) listen_fd = it->second.fd;
  }
  if (listen_fd < 0 || impl.fd >= 0) {
    *error = Error::kOther;
    return false;
  }
  for (;;) {
    if (!impl.WaitReadable(listen_fd)) {
      *error = Error::kOther;
      return false;
    }
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      impl.last_error = errno;
      *error = Error::kOther;
      return false;
    }
    // The folder already keeps other users out; the peer's identity is checked as well, so a
    // socket handed over by another process cannot smuggle a stranger in.
    ucred peer;
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      close(fd);
      continue;
    }
    SetCredentialPassing(fd);
    impl.fd = fd;
    *error = Error::kOk;
    return true;
  }
}

std::unique_ptr<MessagePipe> MessagePipe::Open(const std::string& base_name, Error* error) {
  std::string path = PathFor(base_name);
  if (path.empty()) {
    *error = Error::kInvalidName;
    return nullptr;
  }
  if (!EnsurePrivateFolder(Folder())) {
    *error = Error::kAccessDenied;
    return nullptr;
  }
  sockaddr_un address;
  FillAddress(path, &address);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Error::kOther;
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int code = errno;
    close(fd);
    switch (code) {
      case ENOENT:
      case ECONNREFUSED:
        *error = Error::kFileNotFound;
        break;
      case EAGAIN:
        *error = Error::kPipeBusy;
        break;
      case EACCES:
      case EPERM:
        *error = Error::kAccessDenied;
        break;
      default:
        *error = Error::kOther;
        break;
    }
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SetCredentialPassing(fd);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->cancel_fd < 0) {
    *error = Error::kOther;
    return nullptr;
  }
  *error = Error::kOk;
  return std::unique_ptr<MessagePipe>(new MessagePipe(std::move(impl)));
}

bool MessagePipe::WaitForInstance(const std::string& base_name, std::int64_t timeout_ms) {
  // A busy name has a full queue of waiting clients; the queue drains as the server accepts.
  // There is no way to watch it without joining it, so wait a short while and let the caller
  // try again.
  std::string path = PathFor(base_name);
  if (path.empty() || timeout_ms <= 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 5 ? timeout_ms : 5));
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

Error MessagePipe::Read(void* buffer, std::size_t capacity, std::size_t* read) {
  Impl& impl = *impl_;
  *read = 0;
  if (impl.fd < 0) return Error::kOther;
  if (impl.rest_offset < impl.rest.size()) {
    std::size_t left = impl.rest.size() - impl.rest_offset;
    std::size_t count = left < capacity ? left : capacity;
    std::memcpy(buffer, impl.rest.data() + impl.rest_offset, count);
    impl.rest_offset += count;
    *read = count;
    if (impl.rest_offset < impl.rest.size()) return Error::kMoreData;
    impl.rest.clear();
    impl.rest_offset = 0;
    return Error::kOk;
  }
  if (!impl.WaitReadable(impl.fd)) return Error::kBrokenPipe;

  // Peek at the next message's full length. Every message carries the sender's credentials,
  // which tells an empty message from the end of the connection (both read as 0 bytes).
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr header;
  std::memset(&header, 0, sizeof(header));
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t length;
  do {
    length = recvmsg(impl.fd, &header, MSG_PEEK | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    impl.last_error = errno;
    return errno == ECONNRESET ? Error::kBrokenPipe : Error::kOther;
  }
  // Descriptors that a peer attached to its message are of no use here: close any that came.
  bool credentials = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS) credentials = true;
    if (c->cmsg_type == SCM_RIGHTS) {
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        close(passed);
      }
    }
  }
  if (length == 0 && !credentials) {
    impl.last_error = EPIPE;
    return Error::kBrokenPipe;
  }

  std::size_t size = static_cast<std::size_t>(length);
  char* target = static_cast<char*>(buffer);
  if (size > capacity) {
    impl.rest.resize(size);
    target = impl.rest.data();
  }
  ssize_t got;
  do {
    got = recv(impl.fd, target, size, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    impl.last_error = errno;
    impl.rest.clear();
    return Error::kOther;
  }
  if (size <= capacity) {
    *read = static_cast<std::size_t>(got);
    return Error::kOk;
  }
  std::memcpy(buffer, impl.rest.data(), capacity);
  impl.rest_offset = capacity;
  *read = capacity;
  return Error::kMoreData;
}

Error MessagePipe::Write(const void* data, std::size_t size) {
  Impl& impl = *impl_;
  if (impl.fd < 0) return Error::kOther;
  ssize_t sent;
  do {
    sent = send(impl.fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    impl.last_error = errno;
    return (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? Error::kNoData
                                                                          : Error::kOther;
  }
  return static_cast<std::size_t>(sent) == size ? Error::kOk : Error::kOther;
}

void MessagePipe::Flush() {
  Impl& impl = *impl_;
  if (impl.fd < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int pending = 0;
  while (ioctl(impl.fd, SIOCOUTQ, &pending) == 0 && pending > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MessagePipe::Disconnect() {
  if (impl_->fd >= 0) shutdown(impl_->fd, SHUT_RDWR);
}

void MessagePipe::Cancel() {
  std::uint64_t one = 1;
  ssize_t ignored = write(impl_->cancel_fd, &one, sizeof(one));
  (void)ignored;
}

int MessagePipe::last_os_error() const { return impl_->last_error; }

}  // namespace platform
