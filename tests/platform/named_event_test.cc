/*
 * Tests a named event kept as a file: each test points PLATFORM_EVENT_DIR at its own temporary
 * folder, and the fixture can start a helper process that holds an event. The cases cover create
 * versus open, an event's lifetime ending with its last holder even when that holder is killed,
 * how names map to file names, waking a waiter by a shell write or from another thread, and
 * refusing another user's file.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace {

using platform::Error;
using platform::NamedEvent;
using test_support::ChildProcess;

// Every test gets its own events folder.
class NamedEventTest : public testing::Test {
 protected:
  void SetUp() override { setenv("PLATFORM_EVENT_DIR", folder().c_str(), 1); }
  void TearDown() override { unsetenv("PLATFORM_EVENT_DIR"); }
  std::string folder() const { return dir_.Join("events"); }
  // The child gets the same events folder through its environment, and waiting for Exists means
  // the holder has created the event before the test goes on.
  std::unique_ptr<ChildProcess> StartHolder(const std::string& name) {
    auto holder = std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::TestBinDir() + "/event_holder", name},
        std::vector<std::string>{"PLATFORM_EVENT_DIR=" + folder()});
    EXPECT_TRUE(test_support::WaitUntil([&] { return Exists(name); }));
    return holder;
  }
  // Open failing with any error counts as absent, not only kFileNotFound.
  static bool Exists(const std::string& name) {
    Error error = Error::kOther;
    return NamedEvent::Open(name, &error) != nullptr;
  }
  test_support::TempDir dir_;
};

TEST_F(NamedEventTest, CreateOpenAndTheNameDiesWithItsLastHolder) {
  Error error = Error::kOther;
  EXPECT_EQ(NamedEvent::Open("Global\\E1", &error), nullptr);
  EXPECT_EQ(error, Error::kFileNotFound);

  auto first = NamedEvent::Create("Global\\E1", false, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, Error::kOk);
  auto second = NamedEvent::Create("Local\\E1", true, &error);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(error, Error::kAlreadyExists);
  // Opening an existing event does not change its state.
  EXPECT_FALSE(second->IsSignalled());
  first.reset();
  EXPECT_TRUE(Exists("E1"));
  second->Signal();
  second.reset();
  EXPECT_FALSE(Exists("E1"));
  // A new event under a released name starts unsignalled, so the signal set before the last
  // release was not carried over.
  auto fresh = NamedEvent::Create("E1", false, &error);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(error, Error::kOk);
  EXPECT_FALSE(fresh->IsSignalled());
}

TEST_F(NamedEventTest, KilledHolderNeverBlocksTheNextStart) {
  auto holder = StartHolder("Global\\E2");
  Error error = Error::kOther;
  auto mine = NamedEvent::Create("Global\\E2", false, &error);
  EXPECT_EQ(error, Error::kAlreadyExists);
  mine.reset();
  // SIGKILL gives the holder no chance to clean up, yet the Create below must still get kOk.
  holder->Kill(SIGKILL);
  holder->Wait();
  mine = NamedEvent::Create("Global\\E2", false, &error);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(error, Error::kOk);
}

TEST_F(NamedEventTest, NamesAreEncodedIntoOneFile) {
  const struct {
    const char* name;
    const char* file;
  } kCases[] = {
      {"Global\\PENDRA_UPDATER_2018", "PENDRA_UPDATER_2018"},
      {"a/b", "a%2Fb"},
      {"..", "%2E."},
      {"x y\\z", "x%20y%5Cz"},
  };
  for (const auto& c : kCases) {
    // The prefix is dropped and characters that could form a path are percent-escaped (a/b becomes
    // a%2Fb), so each name stays one file inside the folder.
    EXPECT_EQ(NamedEvent::FileFor(c.name), folder() + "/" + c.file) << c.name;
    Error error = Error::kOther;
    auto event = NamedEvent::Create(c.name, false, &error);
    EXPECT_NE(event, nullptr) << c.name;
    EXPECT_TRUE(test_support::FileExists(folder() + "/" + c.file)) << c.name;
  }
  Error error = Error::kOther;
  // A name that is empty once its prefix is dropped is refused with kInvalidName.
  EXPECT_EQ(NamedEvent::Create("Global\\", false, &error), nullptr);
  EXPECT_EQ(error, Error::kInvalidName);
}

TEST_F(NamedEventTest, WriterInAnotherProcessWakesTheWaiter) {
  Error error = Error::kOther;
  auto event = NamedEvent::Create("Global\\E3", false, &error);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->Wait(50));
  // A client signals with nothing but a shell write into the event's file.
  ChildProcess writer({"/bin/sh", "-c", "sleep 0.2; printf 1 > \"$0\"", NamedEvent::FileFor("E3")});
  // sh binds the argument after the script to $0, so the child writes 1 into the event's file
  // after 0.2 s, and Wait(-1) waits with no time limit until then.
  EXPECT_TRUE(event->Wait(-1));
  EXPECT_TRUE(event->IsSignalled());
  EXPECT_TRUE(event->Reset());
  EXPECT_FALSE(event->IsSignalled());
  writer.Wait();
}

TEST_F(NamedEventTest, SignalFromAnotherThreadWakesTheWaiter) {
  Error error = Error::kOther;
  auto waiter = NamedEvent::Create("E4", false, &error);
  auto signaller = NamedEvent::Open("E4", &error);
  ASSERT_NE(waiter, nullptr);
  ASSERT_NE(signaller, nullptr);
  std::thread thread([&] { signaller->Signal(); });
  EXPECT_TRUE(waiter->Wait(-1));
  thread.join();
}

TEST_F(NamedEventTest, AnotherUsersEventIsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  Error error = Error::kOther;
  auto event = NamedEvent::Create("E5", false, &error);  // makes the folder
  event.reset();
  // The file is made by hand and given to another user id with mode 0600, so this process cannot
  // open it, and Create reports kAccessDenied instead of making a new event.
  const std::string file = NamedEvent::FileFor("E6");
  std::ofstream(file) << "0";
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  chmod(file.c_str(), 0600);
  EXPECT_EQ(NamedEvent::Create("E6", false, &error), nullptr);
  EXPECT_EQ(error, Error::kAccessDenied);
}

}  // namespace
