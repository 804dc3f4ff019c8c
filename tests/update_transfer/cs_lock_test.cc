// Test labels: concurrent
#include "transfer/cs_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The same thread takes the lock three deep (two guards, then enter) without blocking, so the lock
// must count its holder's entries and free itself only after the matching leaves.
TEST(CsLockTest, HolderMayEnterAgain) {
  cs_lock lock;
  cs_guard outer(lock);
  {
    cs_guard inner(lock);
  }
  lock.enter();
  lock.leave();
}

TEST(CsLockTest, GuardsExcludeOtherThreads) {
  cs_lock lock;
  long counter = 0;  // unsynchronised apart from the lock; the thread sanitizer checks it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        cs_guard guard(lock);
        // A second guard by the holder must not deadlock. The total reaches 4 × 10000 = 40000 only
        // if no two increments overlap.
        cs_guard again(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(CsLockTest, GuardReleasesOnScopeExit) {
  cs_lock lock;
  { cs_guard guard(lock); }
  bool taken = false;
  std::thread other([&] {
    cs_guard guard(lock);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
