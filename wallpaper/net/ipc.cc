#include "net/ipc.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "platform/crash_handler.h"
#include "platform/message_pipe.h"

// The channel's traces carry fixed source lines, so that readers of the log can match them
// whatever becomes of this file's layout.
#define IPC_LOG_LINE(severity, line)                                    \
  !::zarn::base::LogIsOn(::zarn::base::LogLevel::severity)              \
      ? (void)0                                                         \
      : ::zarn::base::LogMessageVoidify() &                             \
            ::zarn::base::LogMessage(__FILE__, (line), ::zarn::base::LogLevel::severity).stream()

namespace zarn::net {
namespace {

constexpr int kSendWriteFailedLine = 199;
constexpr int kReceiveTooLongLine = 298;
constexpr int kReadFailedLine = 305;
constexpr std::uint32_t kMaxMessageSize = 4 * kIPCBufferSize;  // 16384
constexpr std::int64_t kBusyWaitMs = 30000;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

}  // namespace

class IPC::IPCImpl {
 public:
  IPCImpl() = default;
  ~IPCImpl() { Stop(); }

  void Start(std::string name, IPCMsgCallback callback) {
    pipe_name_ = std::move(name);
    callback_ = std::move(callback);
    server_thread_ = std::thread(&IPCImpl::ServerLoop, this);
  }
  bool started() const { return server_thread_.joinable(); }

  std::size_t TaskListSize(std::size_t* finished) {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished != nullptr) {
      *finished = 0;
      for (std::future<void>& entry : tasks_) {
        if (entry.valid() &&
            entry.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          ++*finished;
        }
      }
    }
    return tasks_.size();
  }

 private:
  void ServerLoop();
  void OnConnection(std::unique_ptr<platform::MessagePipe> instance);
  void Dispatch(const char* bytes, std::size_t count);
  void Stop();

  // Keeps |instance| in the set that Stop cancels, for as long as the guard lives.
  class ActiveGuard {
   public:
    ActiveGuard(IPCImpl* owner, platform::MessagePipe* instance)
        : owner_(owner), instance_(instance) {
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->active_.insert(instance_);
      if (owner_->stopRequested) instance_->Cancel();
    }
    ~ActiveGuard() {
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->active_.erase(instance_);
    }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

   private:
    IPCImpl* owner_;
    platform::MessagePipe* instance_;
  };

  std::string pipe_name_;
  IPCMsgCallback callback_;
  std::thread server_thread_;
  std::vector<std::future<void>> tasks_;
  std::atomic<bool> stopRequested{false};
  std::uint32_t buffer_size_ = kIPCBufferSize;

  // Guards the task list, the waiting instance and the set of served instances, which the
  // server thread, the connection tasks and Stop share.
  std::mutex lock_;
  platform::MessagePipe* waiting_ = nullptr;
  std::set<platform::MessagePipe*> active_;
};

void IPC::IPCImpl::ServerLoop() {
  // A fault on this thread, even a stack overflow, must still reach the crash handler.
  platform::InstallThreadAltStack();
  const std::string name = pipe_name_;
  // The next instance is made before a connected one is handed off, so the name never stops
  // being served between two connections and a client that comes in that moment is queued.
  std::unique_ptr<platform::MessagePipe> ready;
  for (;;) {
    platform::Error error = platform::Error::kOk;
    std::unique_ptr<platform::MessagePipe> instance =
        ready ? std::move(ready) : platform::MessagePipe::CreateInstance(name, &error);
    if (!instance) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopRequested) return;
      waiting_ = instance.get();
    }
    bool connected = instance->Connect(&error);
    {
      std::lock_guard<std::mutex> guard(lock_);
      waiting_ = nullptr;
    }
    if (!connected) {
      if (stopRequested) return;
      continue;  // the instance is closed and a new one made
    }
    if (stopRequested) return;

    ready = platform::MessagePipe::CreateInstance(name, &error);
    // The task owns the instance from here on. A task that cannot be started (no thread to be
    // had) leaves the instance here, where it is closed, and the client sees the end.
    auto shared = std::make_shared<std::unique_ptr<platform::MessagePipe>>(std::move(instance));
    std::future<void> task;
    try {
      task = std::async(std::launch::async, [this, shared] { OnConnection(std::move(*shared)); });
    } catch (...) {
      continue;
    }

    std::lock_guard<std::mutex> guard(lock_);
    bool stored = false;
    for (std::future<void>& entry : tasks_) {
      if (!entry.valid() ||
          entry.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        entry = std::move(task);  // the old handle is released here
        stored = true;
        break;
      }
    }
    if (!stored) tasks_.push_back(std::move(task));
  }
}

void IPC::IPCImpl::OnConnection(std::unique_ptr<platform::MessagePipe> instance) {
  platform::InstallThreadAltStack();  // each task runs on a thread of its own
  ActiveGuard active(this, instance.get());
  Buffer buffer(static_cast<char*>(std::calloc(buffer_size_ + 1, 1)));
  if (buffer) {
    std::size_t n = 0;
    platform::Error result = instance->Read(buffer.get(), buffer_size_, &n);
    if (result == platform::Error::kOk) {
      Dispatch(buffer.get(), n);
    } else if (result == platform::Error::kMoreData) {
      Buffer enlarged(static_cast<char*>(std::calloc(kMaxMessageSize + 1, 1)));
      if (enlarged) {
        std::memcpy(enlarged.get(), buffer.get(), n);
        buffer = std::move(enlarged);
        std::size_t m = 0;
        result = instance->Read(buffer.get() + n, kMaxMessageSize - n, &m);
        if (result == platform::Error::kOk) {
          Dispatch(buffer.get(), n + m);
        } else if (!stopRequested) {
          IPC_LOG_LINE(Error, kReceiveTooLongLine)
              << "SRV Receive Data Failed, Size > " << kMaxMessageSize;
        }
      }
    } else if (!stopRequested) {
      // A read released by Stop is no failure of the peer and is not traced.
      IPC_LOG_LINE(Error, kReadFailedLine)
          << "SRV ReadFile Failed, GLE: " << instance->last_os_error();
    }
  }
  instance->Flush();
  instance->Disconnect();
}

void IPC::IPCImpl::Dispatch(const char* bytes, std::size_t count) {
  if (!callback_) return;
  tagIPCMsg msg;
  std::memset(&msg, 0, sizeof(msg));
  UnpackIPCMsg(bytes, count, &msg);
  // The payload goes even when the callback throws; the task's handle keeps the exception.
  Buffer payload(msg.data);
  callback_(msg);
}

void IPC::IPCImpl::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopRequested = true;
    if (waiting_ != nullptr) waiting_->Cancel();
    for (platform::MessagePipe* instance : active_) instance->Cancel();
  }
  if (server_thread_.joinable()) server_thread_.join();
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks.swap(tasks_);
  }
  for (std::future<void>& task : tasks) {
    if (task.valid()) task.wait();  // an exception it holds is dropped with it
  }
}

IPC::IPC() : impl_(new IPCImpl) {}

IPC::~IPC() { delete impl_; }

bool IPC::Start(const char* name, std::size_t length, IPCMsgCallback callback) {
  if (impl_->started()) return true;
  impl_->Start(name != nullptr ? std::string(name, length) : std::string(), std::move(callback));
  return true;
}

std::size_t IPC::TaskListSizeForTesting(std::size_t* finished) const {
  return impl_->TaskListSize(finished);
}

bool IPC::Send(const char* name, std::size_t length, const tagIPCMsg& msg) {
  std::size_t encoded_length = 0;
  Buffer encoded(PackIPCMsg(msg, &encoded_length));
  if (!encoded) return false;
  const std::string base_name = name != nullptr ? std::string(name, length) : std::string();

  // A full queue at the peer is waited out, at most kBusyWaitMs in all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
  std::unique_ptr<platform::MessagePipe> pipe;
  for (;;) {
    platform::Error error = platform::Error::kOk;
    pipe = platform::MessagePipe::Open(base_name, &error);
    if (pipe) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (error != platform::Error::kPipeBusy || left <= 0 ||
        !platform::MessagePipe::WaitForInstance(base_name, left)) {
      return false;
    }
  }

  // Pipes here always carry whole messages: there is no read mode to switch.
  platform::Error result = pipe->Write(encoded.get(), encoded_length);
  int code = pipe->last_os_error();
  pipe.reset();
  bool ok = result == platform::Error::kOk;
  if (!ok && !(result == platform::Error::kNoData && encoded_length == 0)) {
    IPC_LOG_LINE(Error, kSendWriteFailedLine) << "WriteFile Failed, GLE: " << code;
  }
  return ok;
}

}  // namespace zarn::net
