#ifndef PLATFORM_WINDOW_MESSAGE_H_
#define PLATFORM_WINDOW_MESSAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window_handle.h"

namespace platform {

// One message posted to one of this program's windows.
struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// Posts a message to one of this program's windows from any thread: the message is appended to
// the queue that the window's owner registered for |window| (see WindowMessageQueue) and the
// owner's wake-up is called. Never waits for the message to be handled.
// Returns false, and drops the message, when no queue is registered for |window| (the window
// does not exist or has been destroyed).
bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                       std::intptr_t lparam);

// The message queue of one window, owned by the code that owns the window (the window kit) and
// drained by that window's UI loop. Constructing it registers |window| as a target of
// PostWindowMessage; destroying it unregisters it and drops messages still queued, after which
// posts to |window| report false. Messages come out in the order they were posted.
// Post may be called from any thread; the other members belong to the owner's thread.
class WindowMessageQueue {
 public:
  // Registers |window|. When another queue is already registered for it, this queue stays
  // unregistered (registered() is false) and the earlier one keeps receiving the messages.
  explicit WindowMessageQueue(WindowHandle window);
  ~WindowMessageQueue();
  WindowMessageQueue(const WindowMessageQueue&) = delete;
  WindowMessageQueue& operator=(const WindowMessageQueue&) = delete;

  bool registered() const;
  WindowHandle window() const;

  // Sets the function called after each post, on the posting thread, for example to wake a UI
  // loop that sleeps in a poll. It runs under the queue's lock: it must be quick and must not
  // post, take or wait on this queue. An empty function clears it.
  void SetWakeup(std::function<void()> wakeup);

  // Takes the oldest message into |out|; false when the queue is empty.
  bool TryTake(WindowMessage* out);
  // Like TryTake, but waits up to |timeout| for a message to arrive.
  bool Take(WindowMessage* out, std::chrono::milliseconds timeout);
  // Number of messages waiting.
  std::size_t size() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_WINDOW_MESSAGE_H_
