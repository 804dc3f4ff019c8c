#include "platform/window_message.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

// State shared by a queue and the registry. The registry holds a shared pointer so that a post
// which found the queue can finish safely even while the owner destroys it; a closed queue
// refuses posts.
struct WindowMessageQueue::Impl {
  WindowHandle window = 0;
  bool registered = false;
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WindowMessage> messages;
  std::function<void()> wakeup;
  bool closed = false;
};

namespace {

// Queues of the windows of this process, by handle.
struct Registry {
  std::mutex mutex;
  std::map<WindowHandle, std::shared_ptr<WindowMessageQueue::Impl>> queues;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // lives until process exit, never destroyed
  return *registry;
}

}  // namespace

bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                       std::intptr_t lparam) {
  std::shared_ptr<WindowMessageQueue::Impl> impl;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.queues.find(window);
    if (it == registry.queues.end()) return false;
    impl = it->second;
  }
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (impl->closed) return false;
  impl->messages.push_back(WindowMessage{window, message, wparam, lparam});
  impl->arrived.notify_one();
  if (impl->wakeup) impl->wakeup();
  return true;
}

WindowMessageQueue::WindowMessageQueue(WindowHandle window)
    : impl_(std::make_shared<Impl>()) {
  impl_->window = window;
  if (window == 0) return;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  impl_->registered = registry.queues.emplace(window, impl_).second;
}

WindowMessageQueue::~WindowMessageQueue() {
  {
    // After this block no post can add a message or run the wake-up any more.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->closed = true;
    impl_->messages.clear();
    impl_->wakeup = nullptr;
  }
  if (!impl_->registered) return;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.queues.find(impl_->window);
  if (it != registry.queues.end() && it->second == impl_) registry.queues.erase(it);
}

bool WindowMessageQueue::registered() const { return impl_->registered; }

WindowHandle WindowMessageQueue::window() const { return impl_->window; }

void WindowMessageQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->wakeup = std::move(wakeup);
}

bool WindowMessageQueue::TryTake(WindowMessage* out) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->messages.empty()) return false;
  if (out != nullptr) *out = impl_->messages.front();
  impl_->messages.pop_front();
  return true;
}

bool WindowMessageQueue::Take(WindowMessage* out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, timeout, [this] { return !impl_->messages.empty(); })) {
    return false;
  }
  if (out != nullptr) *out = impl_->messages.front();
  impl_->messages.pop_front();
  return true;
}

std::size_t WindowMessageQueue::size() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->messages.size();
}

}  // namespace platform
