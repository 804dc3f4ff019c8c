/*
 * Exercises the IPC channel end to end. Each test starts a server on a per-process pipe name
 * inside a private pipe folder, then sends records through IPC::Send or raw MessagePipe clients.
 * It checks what the server callback recorded and what logging captured. The callback appends to
 * received_ under lock_ because it runs on server threads while the test thread polls
 * ReceivedCount and TakeReceived. The process-wide CaptureSink is drained in SetUp and before each
 * check, so a test sees only the lines its own actions produced.
 */
#include "net/ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/message_pipe.h"
#include "support/test_support.h"

using test_support::WaitUntil;

namespace zarn::net {
namespace {

// Collects the lines of every logging statement; registered once for the whole suite.
class CaptureSink : public base::LogSink {
 public:
  // Logging may happen on any thread, hence the lock; lines accumulate until Take drains them.
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  }
  // Swaps the buffer out so each line is returned once; a call right after returns an empty
  // vector, which the tests use to assert that nothing was logged.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The sink is created and registered on first use only and is never removed or freed, so it
// outlives every test and any server thread still logging.
CaptureSink* Capture() {
  static CaptureSink* sink = [] {
    auto* s = new CaptureSink;
    base::AddLogSink(s);
    return s;
  }();
  return sink;
}

// Owned copy of one message as the callback saw it, so checks never read the message's buffers
// after the callback returns.
struct Received {
  std::int32_t type;
  std::string data;
  std::int64_t value;
  std::string pipe;
};

// A started channel on a pipe name of its own, in a private pipe folder, recording what its
// callback receives.
class IPCTest : public ::testing::Test {
 protected:
  // The pipe folder is set before any pipe is made, and the name includes the process id, so
  // parallel test processes do not share a pipe.
  void SetUp() override {
    Capture()->Take();
    setenv("PLATFORM_PIPE_DIR", temp_.Join("pipes").c_str(), 1);
    name_ = "ipc-test-" + std::to_string(getpid());
  }
  // The channel is destroyed first, while PLATFORM_PIPE_DIR still names the test folder.
  void TearDown() override {
    channel_.reset();
    unsetenv("PLATFORM_PIPE_DIR");
  }

  // Blocks until the server's pipe file exists, so a Send issued right after cannot race the
  // server's setup; |extra| runs after the record is stored, letting a test hold a callback open.
  void StartServer(std::function<void(const tagIPCMsg&)> extra = nullptr) {
    channel_ = std::make_unique<IPC>();
    channel_->Start(name_.data(), name_.size(), [this, extra](const tagIPCMsg& msg) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Null data is read from an empty literal, so an empty record yields an empty string.
        received_.push_back({msg.type, std::string(msg.data ? msg.data : "", msg.dataSize),
                             msg.value, msg.senderPipe});
      }
      if (extra) extra(msg);
    });
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return test_support::FileExists(platform::MessagePipe::PathFor(name_)); }));
  }

  std::size_t ReceivedCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.size();
  }

  std::vector<Received> TakeReceived() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

  // The message is zeroed first so unset fields and the unused tail of senderPipe stay zero; an
  // empty payload is sent with null data.
  bool SendRecord(std::int32_t type, const std::string& payload, std::int64_t value = 0,
                  const std::string& pipe = "") {
    tagIPCMsg msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.dataSize = static_cast<std::uint32_t>(payload.size());
    msg.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    msg.value = value;
    std::memcpy(msg.senderPipe, pipe.data(), pipe.size());
    return IPC::Send(name_.data(), name_.size(), msg);
  }

  test_support::TempDir temp_;
  std::string name_;
  std::unique_ptr<IPC> channel_;
  std::mutex lock_;
  std::vector<Received> received_;
};

// Position-dependent bytes, zeros included, so a truncated or shifted payload fails the
// comparison; for i = 251 the value is 1757 + 1 = 1758, which wraps to 222 as a byte.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(IPCTest, DispatchesRecordsUpTo16384EncodedBytesAndDropsLongerOnes) {
  StartServer();
  // A payload of P bytes (256 <= P < 65536) with no sender pipe encodes to P + 9 bytes.
  struct Case {
    std::size_t encoded;
    bool dispatched;
  };
  // The payload is encoded minus 9 bytes: 16384 gives 16375 bytes that must arrive, while 16385
  // gives 16376 bytes that the server must reject.
  const Case kCases[] = {{4096, true}, {4097, true}, {16384, true}, {16385, false}};
  for (const Case& c : kCases) {
    Capture()->Take();
    std::size_t before = ReceivedCount();
    std::string payload = Pattern(c.encoded - 9);
    // Send succeeds in both branches; the rejection shows only on the server side, as a log line
    // and no dispatch.
    ASSERT_TRUE(SendRecord(IPC_MSG_START_WALLPAPER, payload, 5)) << c.encoded;
    if (c.dispatched) {
      ASSERT_TRUE(test_support::WaitUntil([&] { return ReceivedCount() == before + 1; }))
          << c.encoded;
      Received got = TakeReceived().back();
      EXPECT_EQ(got.type, IPC_MSG_START_WALLPAPER) << c.encoded;
      EXPECT_EQ(got.data, payload) << c.encoded;
      EXPECT_EQ(got.value, 5) << c.encoded;
      EXPECT_TRUE(Capture()->Take().empty()) << c.encoded;
    } else {
      std::vector<std::string> lines;
      // Lines are accumulated across polls because each Take drains the sink.
      ASSERT_TRUE(test_support::WaitUntil([&] {
        auto more = Capture()->Take();
        lines.insert(lines.end(), more.begin(), more.end());
        return !lines.empty();
      }));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("[ERROR] (ipc.cc:298): SRV Receive Data Failed, Size > 16384\n"),
                std::string::npos)
          << lines[0];
      EXPECT_EQ(ReceivedCount(), before);
    }
  }
}

TEST_F(IPCTest, AClientThatClosesWithoutWritingIsTracedAndNotDispatched) {
  StartServer();
  platform::Error error;
  // Connects and closes without writing; the server's failed read is logged once and never reaches
  // the callback.
  auto client = platform::MessagePipe::Open(name_, &error);
  ASSERT_NE(client, nullptr);
  client.reset();
  std::vector<std::string> lines;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    lines = Capture()->Take();
    return !lines.empty();
  }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR] (ipc.cc:305): SRV ReadFile Failed, GLE: "), std::string::npos)
      << lines[0];
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(IPCTest, AnEmptyMessageReachesTheCallbackAsAnEmptyRecord) {
  StartServer();
  platform::Error error;
  auto client = platform::MessagePipe::Open(name_, &error);
  ASSERT_NE(client, nullptr);
  // A zero-length write decodes as a record with all fields zero, no data and no sender pipe.
  ASSERT_EQ(client->Write("", 0), platform::Error::kOk);
  ASSERT_TRUE(test_support::WaitUntil([&] { return ReceivedCount() == 1; }));
  Received got = TakeReceived()[0];
  EXPECT_EQ(got.type, 0);
  EXPECT_EQ(got.data, "");
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.pipe, "");
}

TEST_F(IPCTest, ASilentClientDoesNotHoldUpOthers) {
  StartServer();
  platform::Error error;
  // This client stays connected without writing, yet the three later sends must still be
  // dispatched, so one idle connection does not block the others.
  auto silent = platform::MessagePipe::Open(name_, &error);
  ASSERT_NE(silent, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendRecord(IPC_MSG_STOP_WALLPAPER, "", i));
  ASSERT_TRUE(test_support::WaitUntil([&] { return ReceivedCount() == 3; }));
  EXPECT_TRUE(Capture()->Take().empty());
  silent.reset();
  ASSERT_TRUE(test_support::WaitUntil([&] { return !Capture()->Take().empty(); }));
}

TEST_F(IPCTest, EightConcurrentSendersAreAllDelivered) {
  StartServer();
  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  std::vector<std::future<int>> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Value s*1000+i is unique per record and encodes its sender, so 160 distinct values show none
    // was lost or duplicated.
    senders.push_back(std::async(std::launch::async, [this, s] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        ok += SendRecord(IPC_MSG_START_WALLPAPER, "p" + std::to_string(s), s * 1000 + i,
                         "reply-" + std::to_string(s));
      }
      return ok;
    }));
  }
  int sent = 0;
  for (auto& sender : senders) sent += sender.get();
  EXPECT_EQ(sent, kSenders * kEach);
  ASSERT_TRUE(test_support::WaitUntil([&] { return ReceivedCount() == kSenders * kEach; }));
  std::set<std::int64_t> values;
  for (const Received& r : TakeReceived()) {
    // Recovers the sender index (value 3017 gives sender 3) to check that data and reply pipe came
    // from the same record.
    int s = static_cast<int>(r.value / 1000);
    EXPECT_EQ(r.data, "p" + std::to_string(s));
    EXPECT_EQ(r.pipe, "reply-" + std::to_string(s));
    values.insert(r.value);
  }
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_TRUE(Capture()->Take().empty());
}

TEST_F(IPCTest, SendFailsQuietlyForMissingAndMalformedNames) {
  tagIPCMsg msg;
  std::memset(&msg, 0, sizeof(msg));
  // The names cover an unserved name, an empty name, a separator, a parent reference, an absolute
  // path and an embedded NUL.
  const std::string kNames[] = {"nobody-serves-this", "", "a/b", "..", "/tmp/x",
                                std::string("ab\0c", 4)};
  for (const std::string& name : kNames) {
    EXPECT_FALSE(IPC::Send(name.data(), name.size(), msg)) << name;
  }
  EXPECT_FALSE(IPC::Send(nullptr, 0, msg));
  EXPECT_TRUE(Capture()->Take().empty());
}

TEST_F(IPCTest, TaskListReusesFinishedEntriesAfterABurst) {
  constexpr std::size_t kBurst = 6;
  std::mutex gate_lock;
  std::condition_variable gate;
  std::size_t arrived = 0;
  bool open = false;
  // Each callback blocks until |open|, so all six tasks run at once and none can finish early and
  // free its entry.
  StartServer([&](const tagIPCMsg&) {
    std::unique_lock<std::mutex> hold(gate_lock);
    ++arrived;
    gate.notify_all();
    gate.wait(hold, [&] { return open; });
  });
  std::vector<std::future<bool>> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(std::async(std::launch::async,
                               [this] { return SendRecord(IPC_MSG_STOP_WALLPAPER, ""); }));
  }
  {
    std::unique_lock<std::mutex> hold(gate_lock);
    ASSERT_TRUE(gate.wait_for(hold, std::chrono::seconds(20), [&] { return arrived == kBurst; }));
    // Every task is still running, so each took a new entry (the last one is stored just
    // after its task started).
    EXPECT_TRUE(WaitUntil([&] { return channel_->TaskListSizeForTesting() == kBurst; }));
    // Opening the gate releases all six callbacks at once.
    open = true;
    gate.notify_all();
  }
  for (auto& f : burst) EXPECT_TRUE(f.get());
  std::size_t finished = 0;
  ASSERT_TRUE(WaitUntil([&] {
    channel_->TaskListSizeForTesting(&finished);
    return finished == kBurst;
  }));
  // Three later records, sent one at a time, must reuse finished entries: the list stays at six
  // rather than growing to nine.
  for (int i = 0; i < 3; ++i) {
    std::size_t before = ReceivedCount();
    ASSERT_TRUE(SendRecord(IPC_MSG_STOP_WALLPAPER, ""));
    ASSERT_TRUE(WaitUntil([&] { return ReceivedCount() == before + 1; }));
  }
  EXPECT_EQ(channel_->TaskListSizeForTesting(), kBurst);
}

TEST_F(IPCTest, DestructionReleasesAnIdleServerAndBlockedReads) {
  StartServer();
  platform::Error error;
  auto silent = platform::MessagePipe::Open(name_, &error);
  ASSERT_NE(silent, nullptr);
  ASSERT_TRUE(SendRecord(IPC_MSG_STOP_WALLPAPER, ""));
  ASSERT_TRUE(test_support::WaitUntil([&] { return ReceivedCount() == 1; }));
  channel_.reset();  // returns although a client is connected and silent
  // After destruction the pipe file is gone and a new Send fails.
  EXPECT_FALSE(test_support::FileExists(temp_.Join("pipes/" + name_)));
  EXPECT_FALSE(SendRecord(IPC_MSG_STOP_WALLPAPER, ""));
  EXPECT_TRUE(Capture()->Take().empty());
}

}  // namespace
}  // namespace zarn::net
