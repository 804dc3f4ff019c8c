#ifndef PLATFORM_NAMED_EVENT_H_
#define PLATFORM_NAMED_EVENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// A manual-reset event with a machine-wide name, shared by every process that creates or opens
// it. The name lives while any process holds it: when the last holder closes it or dies (even by
// SIGKILL), the next Create starts afresh, unsignalled.
//
// On this platform an event is a small file in the events folder: the file
// holds "1" while signalled and "0" otherwise, and every holder keeps a shared lock on it for as
// long as it holds the event. Any process of the same user signals it by writing "1" to the file.
// The file has mode 0600, so another user's process gets kAccessDenied.
//
// A name may carry the prefix "Global\" or "Local\"; both name the same machine-wide event.
class NamedEvent {
 public:
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, or opens it when another holder already has it. On success returns the
  // event and sets |*error| to kOk, or to kAlreadyExists when it was already held (the returned
  // event is then a valid second holder). On failure returns null with kAccessDenied,
  // kInvalidName or kOther.
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool initially_signalled,
                                            Error* error);

  // Opens an event that some process holds. Fails with kFileNotFound when none does.
  static std::unique_ptr<NamedEvent> Open(const std::string& name, Error* error);

  // Sets the event signalled and wakes every waiter. Returns false on an I/O failure.
  bool Signal();
  // Sets the event unsignalled.
  bool Reset();
  // Returns true when the event is signalled now.
  bool IsSignalled();

  // Waits until the event is signalled. |timeout_ms| < 0 waits without limit. Returns true when
  // signalled, false on time-out or failure.
  bool Wait(std::int64_t timeout_ms);

  // Returns the folder that holds the event files: $PLATFORM_EVENT_DIR when set, otherwise
  // /dev/shm/platform-events.
  static std::string Folder();

  // Returns the file that stands for |name|, for clients that signal an event by writing to it.
  static std::string FileFor(const std::string& name);

 private:
  struct Impl;
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_EVENT_H_
