/*
 * Tests a process-wide registry that routes PostWindowMessage to the WindowMessageQueue registered
 * for a window handle. A queue registers in its constructor unless the handle is 0 or already
 * taken and unregisters in its destructor, and posts to an unregistered handle return false. The
 * owner drains with TryTake or a timed Take, and an optional wake-up callback runs for each post.
 * The cases also check order under concurrent posters and destruction while another thread posts.
 */
#include "platform/window_message.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::PostWindowMessage;
using platform::WindowMessage;
using platform::WindowMessageQueue;

TEST(WindowMessage, RegistrationDecidesWhoReceives) {
  constexpr platform::WindowHandle kWindow = 0x5001;
  EXPECT_FALSE(PostWindowMessage(kWindow, 1, 0, 0)) << "no queue yet";
  {
    WindowMessageQueue queue(kWindow);
    ASSERT_TRUE(queue.registered());
    // A second queue for a taken handle stays unregistered, receives nothing, and must not
    // unregister the first when it goes away.
    WindowMessageQueue duplicate(kWindow);
    EXPECT_FALSE(duplicate.registered());
    EXPECT_FALSE(PostWindowMessage(0x5002, 1, 0, 0)) << "another window";
    // Messages come out in posting order; wparam keeps its full unsigned range and lparam keeps
    // negative values.
    ASSERT_TRUE(PostWindowMessage(kWindow, 1125, 1, -7));
    ASSERT_TRUE(PostWindowMessage(kWindow, 1124, 0xffffffffu, 12));
    EXPECT_EQ(duplicate.size(), 0u);
    WindowMessage message;
    ASSERT_TRUE(queue.TryTake(&message));
    EXPECT_EQ(message.window, kWindow);
    EXPECT_EQ(message.message, 1125u);
    EXPECT_EQ(message.wparam, 1u);
    EXPECT_EQ(message.lparam, -7);
    // A zero timeout returns at once when a message is waiting, while on an empty queue Take
    // returns false after its timeout.
    ASSERT_TRUE(queue.Take(&message, std::chrono::milliseconds(0)));
    EXPECT_EQ(message.message, 1124u);
    EXPECT_EQ(message.wparam, 0xffffffffu);
    EXPECT_FALSE(queue.TryTake(&message));
    EXPECT_FALSE(queue.Take(&message, std::chrono::milliseconds(20)));
  }
  // The duplicate's destruction must not have removed the first queue early, and the first
  // queue's destruction unregisters the window.
  EXPECT_FALSE(PostWindowMessage(kWindow, 1, 0, 0));
  WindowMessageQueue again(kWindow);
  EXPECT_TRUE(again.registered());
  EXPECT_TRUE(PostWindowMessage(kWindow, 1, 0, 0));
  // Handle 0 is not registered, and posting to it fails.
  WindowMessageQueue none(0);
  EXPECT_FALSE(none.registered());
  EXPECT_FALSE(PostWindowMessage(0, 1, 0, 0));
}

TEST(WindowMessage, WakeupRunsOnEveryPost) {
  WindowMessageQueue queue(0x5003);
  std::atomic<int> wakeups{0};
  queue.SetWakeup([&] { ++wakeups; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostWindowMessage(0x5003, 7, i, 0));
  // The count is checked right after the posts, so the callback has run by the time each post
  // returns; clearing it stops the calls, but messages still queue.
  EXPECT_EQ(wakeups.load(), 3);
  queue.SetWakeup(nullptr);
  ASSERT_TRUE(PostWindowMessage(0x5003, 7, 3, 0));
  EXPECT_EQ(wakeups.load(), 3);
  EXPECT_EQ(queue.size(), 4u);
}

// Several workers post while the owner drains: nothing is lost and each worker's messages
// arrive in the order it posted them.
TEST(WindowMessage, ConcurrentPostersKeepTheirOrder) {
  constexpr platform::WindowHandle kWindow = 0x5004;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  WindowMessageQueue queue(kWindow);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t] {
      // wparam numbers each poster's messages in order and lparam names the poster, which lets the
      // loop check per-poster order.
      for (int i = 0; i < kEach; ++i) PostWindowMessage(kWindow, 100 + t, i, t);
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  WindowMessage message;
  // The 10 second timeout ends the loop instead of hanging if a message is lost.
  while (received < kThreads * kEach && queue.Take(&message, std::chrono::seconds(10))) {
    int t = static_cast<int>(message.lparam);
    ASSERT_EQ(message.message, static_cast<std::uint32_t>(100 + t));
    ASSERT_EQ(message.wparam, static_cast<std::uintptr_t>(next[t])) << "poster " << t;
    ++next[t];
    ++received;
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(received, kThreads * kEach);
}

// A window destroyed while a worker still posts: posts before the end arrive or are dropped
// with the queue, posts after it report false, nothing crashes.
TEST(WindowMessage, DestroyWhilePosting) {
  constexpr platform::WindowHandle kWindow = 0x5005;
  auto queue = std::make_unique<WindowMessageQueue>(kWindow);
  std::atomic<int> calls{0};
  queue->SetWakeup([&] { ++calls; });
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread poster([&] {
    while (!stop) {
      if (!PostWindowMessage(kWindow, 1, 0, 0)) ++refused;
    }
  });
  while (calls.load() < 100) std::this_thread::yield();
  queue.reset();
  int after_destroy = calls.load();
  while (refused.load() < 100) std::this_thread::yield();
  stop = true;
  poster.join();
  // Once reset has returned, no further wake-up may run, so the count read right after it must be
  // final.
  EXPECT_EQ(calls.load(), after_destroy) << "wake-up ran after the queue was destroyed";
  EXPECT_FALSE(PostWindowMessage(kWindow, 1, 0, 0));
}

}  // namespace
