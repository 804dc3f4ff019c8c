/*
 * Exercises the process helpers on real child processes and files: the single-instance check on
 * named events, snapshot search and kill by executable name, kill by process id, and recursive
 * folder deletion. Named events are redirected through PLATFORM_EVENT_DIR into a temporary folder,
 * so the suite never touches the machine's own. The NamedSleepers fixture starts two copies of
 * sleep under one name unique to the test process, and waits until a snapshot sees both before any
 * test begins.
 */
#include "app/process_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/text_utils.h"
#include "support/test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::TempDir;

// Keeps the events of this suite away from the machine's real ones.
class EventFolder {
 public:
  // The TempDir member is built before this body runs, so its path is valid here.
  EventFolder() { setenv("PLATFORM_EVENT_DIR", dir_.Join("events").c_str(), 1); }
  ~EventFolder() { unsetenv("PLATFORM_EVENT_DIR"); }

 private:
  TempDir dir_;
};

TEST(CheckSingleInstanceTest, SecondHolderIsRefusedUntilTheFirstCloses) {
  EventFolder events;
  std::unique_ptr<platform::NamedEvent> first;
  std::unique_ptr<platform::NamedEvent> second;
  // The first holder gets 1 and an owned event; a second request for the same name gets 0 and its
  // pointer stays null.
  EXPECT_EQ(CheckSingleInstance(L"Global\\ZARN_TEST_INSTANCE", &first), 1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(CheckSingleInstance(L"Global\\ZARN_TEST_INSTANCE", &second), 0);
  EXPECT_EQ(second, nullptr);
  // "Local\" names the same machine-wide event here.
  EXPECT_EQ(CheckSingleInstance(L"Local\\ZARN_TEST_INSTANCE", &second), 0);
  // Releasing the first holder's event frees the name, so the next request succeeds.
  first.reset();
  EXPECT_EQ(CheckSingleInstance(L"Global\\ZARN_TEST_INSTANCE", &second), 1);
}

// When no event can be created at all, the check still returns 1 with a null handle, so the run is
// not blocked.
TEST(CheckSingleInstanceTest, UncreatableEventLetsTheRunGoOn) {
  TempDir dir;
  // A plain file where the events folder should be: nothing can be created.
  test_support::WriteFile(dir.Join("events"), "");
  setenv("PLATFORM_EVENT_DIR", dir.Join("events").c_str(), 1);
  std::unique_ptr<platform::NamedEvent> handle;
  EXPECT_EQ(CheckSingleInstance(L"Global\\ZARN_TEST_INSTANCE", &handle), 1);
  EXPECT_EQ(handle, nullptr);
  unsetenv("PLATFORM_EVENT_DIR");
}

// Two sleeping processes that share one executable file name unique to this test run.
class NamedSleepers : public testing::Test {
 protected:
  // Both children start before the wait, because a freshly started child may not yet show in a
  // snapshot under the copied name.
  void SetUp() override {
    name_ = "zarnsleep" + std::to_string(getpid());
    std::filesystem::copy_file("/bin/sleep", dir_.Join(name_));
    first_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_.Join(name_), "60"});
    second_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_.Join(name_), "60"});
    ASSERT_TRUE(test_support::WaitUntil([&] { return CountByName(AnsiToUnicode(name_)) == 2; }));
  }

  // Returns -1 when no snapshot can be taken, so that is not mistaken for zero matches. Each
  // FindProcessByName call continues after the previous match, which is how this loop counts two
  // sleepers.
  static int CountByName(const std::wstring& name) {
    ProcessSnapshot snapshot;
    if (!snapshot.Open(ProcessSnapshot::kSnapAll, 0)) return -1;
    ProcessEntry entry;
    entry.size = sizeof(ProcessEntry);
    int count = 0;
    while (snapshot.FindProcessByName(name, &entry)) ++count;
    return count;
  }

  TempDir dir_;
  std::string name_;
  std::unique_ptr<ChildProcess> first_;
  std::unique_ptr<ChildProcess> second_;
};

TEST_F(NamedSleepers, SnapshotFindsBothWithoutRegardToCase) {
  std::wstring upper = AnsiToUnicode(name_);
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(CountByName(upper), 2);

  ProcessSnapshot snapshot;
  ASSERT_TRUE(snapshot.Open(ProcessSnapshot::kSnapAll, 0));
  ProcessEntry entry;
  entry.size = sizeof(ProcessEntry);
  ASSERT_TRUE(snapshot.FindProcessByName(upper, &entry));
  EXPECT_EQ(entry.exeFile, AnsiToUnicode(name_));
  EXPECT_TRUE(entry.processId == static_cast<std::uint32_t>(first_->pid()) ||
              entry.processId == static_cast<std::uint32_t>(second_->pid()));

  // An entry whose size was never set is refused, and after a failed Open the snapshot cannot
  // search even with a valid entry.
  ProcessEntry unsized;  // size not set: the search refuses
  EXPECT_FALSE(snapshot.FindProcessByName(upper, &unsized));
  EXPECT_FALSE(snapshot.Open(0, 0));
  EXPECT_FALSE(snapshot.FindProcessByName(upper, &entry));
}

// The lower process id is expected to die, so the test assumes the search meets matches in
// ascending id order; the exit code 7 never shows, since the child ends by SIGKILL.
TEST_F(NamedSleepers, KillByNameEndsOnlyTheFirst) {
  const int lower = std::min(first_->pid(), second_->pid());
  ChildProcess& victim = first_->pid() == lower ? *first_ : *second_;
  ChildProcess& survivor = first_->pid() == lower ? *second_ : *first_;
  EXPECT_TRUE(KillProcessByName(AnsiToUnicode(name_), 7));
  test_support::ProcessResult result = victim.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_TRUE(survivor.Running());
  EXPECT_EQ(CountByName(AnsiToUnicode(name_)), 1);
}

// A name one character longer than the real one matches nothing, so whole names are compared, not
// prefixes.
TEST_F(NamedSleepers, EmptyOrUnknownNameEndsNothing) {
  EXPECT_FALSE(KillProcessByName(L"", 0));
  EXPECT_FALSE(KillProcessByName(AnsiToUnicode(name_ + "x"), 0));
  EXPECT_TRUE(first_->Running());
  EXPECT_TRUE(second_->Running());
}

TEST(KillProcessByIdTest, EndsARunningProcessAndRefusesAMissingOne) {
  ChildProcess child({"/bin/sleep", "60"});
  EXPECT_TRUE(KillProcessById(static_cast<std::uint32_t>(child.pid()), 0));
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  EXPECT_FALSE(KillProcessById(static_cast<std::uint32_t>(child.pid()), 0));
}

// Links to a folder and to a file outside the tree must go as links, leaving keep.txt intact.
TEST(DeleteDirectoryTreeTest, RemovesNestedTreeWithoutFollowingLinks) {
  TempDir dir;
  const std::string outside = dir.Join("outside");
  std::filesystem::create_directories(outside);
  test_support::WriteFile(outside + "/keep.txt", "keep");
  const std::string tree = dir.Join("tree");
  std::filesystem::create_directories(tree + "/a/b/c");
  test_support::WriteFile(tree + "/a/b/c/f.txt", "x");
  test_support::WriteFile(tree + "/top.txt", "y");
  std::filesystem::create_directory_symlink(outside, tree + "/a/link");
  std::filesystem::create_symlink(outside + "/keep.txt", tree + "/a/b/filelink");
  chmod((tree + "/a/b/c/f.txt").c_str(), 0400);  // read-only files go as well

  EXPECT_TRUE(DeleteDirectoryTree(tree));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(test_support::ReadFile(outside + "/keep.txt"), "keep");
}

// A missing folder or an empty path counts as failure, not as nothing left to do.
TEST(DeleteDirectoryTreeTest, MissingFolderIsAFailure) {
  TempDir dir;
  EXPECT_FALSE(DeleteDirectoryTree(dir.Join("missing")));
  EXPECT_FALSE(DeleteDirectoryTree(""));
}

}  // namespace
