#ifndef PLATFORM_MESSAGE_PIPE_H_
#define PLATFORM_MESSAGE_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// A message-mode local pipe with a base name, for processes of the same user. Each write is one
// message and each message is read whole or in pieces with kMoreData, so message boundaries
// hold.
//
// On this platform a pipe is a SOCK_SEQPACKET socket in the user's pipe folder (see Folder()),
// which has mode 0700: only the same user can connect. A server process creates instances under
// a name; each instance waits for one client (Connect) and then serves only that client. While
// any instance of a name exists in a process the name stays bound, so a client that connects
// while every instance is busy is queued until the server creates the next one; "busy" is
// reported only when that queue is full. The socket file goes with the last instance, and
// clients still queued then are dropped: a server keeps its next instance ready before it lets
// the last one go.
//
// A base name is a name, never a path: it must be non-empty, hold no '/' or NUL, not be "." or
// "..", and fit the socket address (at most 100 bytes with the folder). Other names give
// kInvalidName.
//
// An object may be used by one thread at a time, except Cancel, which any thread may call.
class MessagePipe {
 public:
  ~MessagePipe();  // closes the pipe
  MessagePipe(const MessagePipe&) = delete;
  MessagePipe& operator=(const MessagePipe&) = delete;

  // Server side: creates an instance of |base_name| in this process. Fails with kInvalidName,
  // kAccessDenied (the folder is not ours, or another live process serves the name) or kOther.
  static std::unique_ptr<MessagePipe> CreateInstance(const std::string& base_name, Error* error);

  // Server side: blocks until a client connects to this instance. Returns false with kOther
  // when the wait fails or was cancelled.
  bool Connect(Error* error);

  // Client side: connects to the server of |base_name| without waiting. Fails with
  // kFileNotFound when nobody serves the name, kPipeBusy when the server's queue is full,
  // kInvalidName, kAccessDenied or kOther.
  static std::unique_ptr<MessagePipe> Open(const std::string& base_name, Error* error);

  // Client side: waits up to |timeout_ms| for |base_name| to accept a new client after Open
  // reported kPipeBusy. Returns false when the time passed or nobody serves the name.
  static bool WaitForInstance(const std::string& base_name, std::int64_t timeout_ms);

  // Reads one message, blocking until one arrives. Copies up to |capacity| bytes into |buffer|
  // and stores their number in |*read|. Returns kOk when the message ended there, kMoreData when
  // more of it is left for the next Read, kBrokenPipe when the peer closed (or Cancel was called)
  // with no message left, or kOther. An empty message is kOk with |*read| 0.
  Error Read(void* buffer, std::size_t capacity, std::size_t* read);

  // Writes |size| bytes as one message. Returns kOk, kNoData when the peer has closed, or kOther.
  Error Write(const void* data, std::size_t size);

  // Waits until the peer has taken every message written here (at most 1 s).
  void Flush();

  // Ends the connection; the peer's reads see the end.
  void Disconnect();

  // Releases a thread blocked in Connect or Read on this object: Connect returns false and Read
  // kBrokenPipe. Safe from any thread while the object exists.
  void Cancel();

  // Returns the raw OS error of the last failed call on this object, for traces.
  int last_os_error() const;

  static bool IsValidName(const std::string& base_name);

  // The user's pipe folder: $PLATFORM_PIPE_DIR when set, otherwise $XDG_RUNTIME_DIR/zarn-pipes
  // when XDG_RUNTIME_DIR is set, otherwise /tmp/zarn-pipes-<uid>. Created with mode 0700 on
  // first use; a folder that is not a directory owned by this user with mode 0700 is refused.
  static std::string Folder();

  // Returns the socket file of |base_name| (Folder() + "/" + base_name), or "" for a bad name.
  static std::string PathFor(const std::string& base_name);

 private:
  struct Impl;
  explicit MessagePipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_MESSAGE_PIPE_H_
