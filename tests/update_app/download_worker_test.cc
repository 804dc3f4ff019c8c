// Test labels: concurrent
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/text_utils.h"
#include "app/updater.h"
#include "platform/window_message.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "transfer/http_client.h"
#include "transfer/md5.h"
#include "transfer/range_downloader.h"
#include "transfer/settings/loopback_build_settings.h"

namespace {

using test_support::HttpsServer;
using test_support::Route;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string Md5Of(const std::string& bytes) {
  md5_digest hasher;
  hasher.update(bytes);
  return hasher.to_string();
}

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class HttpGlobal : public ::testing::Environment {
 public:
  void SetUp() override { http_global_init(); }
  void TearDown() override { http_global_cleanup(); }
};
const auto* const kHttpGlobal = ::testing::AddGlobalTestEnvironment(new HttpGlobal);

// What the progress window received during one attempt.
struct Outcome {
  std::vector<platform::WindowMessage> progress;
  int finished = 0;          // number of finished messages
  std::uintptr_t finished_wparam = 99;
};

class DownloadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    set_loopback_build_settings("127.0.0.1:" + std::to_string(server_.port()),
                                server_.CaBundle());
    updater_ = std::make_unique<Updater>(L"client", L"stable", L"", L"prod", L"1.0", 1234, 1);
    // Names of their own per process: the package lands in the program folder.
    tag_ = "dw" + std::to_string(getpid()) + "_";
  }

  void TearDown() override {
    updater_.reset();  // waits for the worker
    updateCancelled = 0;
    for (const auto& file : local_files_) std::remove(file.c_str());
  }

  // Serves |bytes| at |path| (as the server sees it, already encoded).
  void Serve(const std::string& path, const std::string& bytes) {
    Route route;
    route.file = server_.dir().Join("file" + std::to_string(served_++));
    test_support::WriteFile(route.file, bytes);
    server_.SetRoute(path, route);
  }

  std::string LocalPath(const std::string& name) {
    local_files_.push_back(GetAppDir() + name);
    for (int i = 0; i < 4; ++i) local_files_.push_back(GetAppDir() + name + "-" + std::to_string(i));
    return GetAppDir() + name;
  }

  // Starts an attempt and collects the window's messages until the finished message, or until
  // the worker has ended when none is expected.
  Outcome Attempt(bool expect_finished = true) {
    Outcome outcome;
    updater_->StartDownload(window_.window());
    if (!expect_finished) updater_->workerThread.join();
    platform::WindowMessage message;
    while (window_.Take(&message, std::chrono::seconds(expect_finished ? 60 : 0))) {
      if (message.message == WM_DOWNLOAD_FINISHED) {
        ++outcome.finished;
        outcome.finished_wparam = message.wparam;
        if (expect_finished) break;
      } else {
        outcome.progress.push_back(message);
      }
    }
    return outcome;
  }

  HttpsServer server_;
  platform::WindowMessageQueue window_{0x6100000 + platform::WindowHandle(getpid())};
  std::unique_ptr<Updater> updater_;
  std::string tag_;
  std::vector<std::string> local_files_;
  int served_ = 0;
};

TEST_F(DownloadWorkerTest, FiftyMegabytePackageIsDownloadedAndVerified) {
  const std::string package = RandomBytes(50 * 1000 * 1000, 7);
  const std::string name = tag_ + "setup.exe";
  Serve("/builds/" + name, package);
  updater_->packageUrl = server_.BaseUrl() + "/builds/" + name;
  updater_->packageMd5 = Md5Of(package);
  const std::string local = LocalPath(name);

  Outcome outcome = Attempt();
  EXPECT_EQ(outcome.finished, 1);
  EXPECT_EQ(outcome.finished_wparam, 1u);
  EXPECT_EQ(updater_->downloadState.load(), kDownloadVerified);
  EXPECT_EQ(updater_->UpdateFileName, local);
  EXPECT_TRUE(test_support::ReadFile(local) == package);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(test_support::FileExists(local + "-" + std::to_string(i)));
  ASSERT_FALSE(outcome.progress.empty());
  std::intptr_t last = 0;
  for (const auto& message : outcome.progress) {
    ASSERT_EQ(message.message, WM_DOWNLOAD_PROGRESS);
    ASSERT_EQ(message.wparam, package.size());
    ASSERT_GT(message.lparam, last);
    last = message.lparam;
  }
  EXPECT_EQ(last, static_cast<std::intptr_t>(package.size()));
  EXPECT_TRUE(updater_->FinishDownload());

  // A retry is a new attempt on a new thread, with the same outcome.
  outcome = Attempt();
  EXPECT_EQ(outcome.finished, 1);
  EXPECT_EQ(outcome.finished_wparam, 1u);
}

// Every way an attempt can fail ends the same: state 1, finished message with 0.
TEST_F(DownloadWorkerTest, FailedAttempts) {
  const std::string package = RandomBytes(100000, 8);
  Serve("/builds/" + tag_ + "a.exe", package);
  const std::string base = server_.BaseUrl();
  struct Case {
    const char* name;
    std::string url;
    std::string md5;
    bool expect_request;  // whether anything is fetched at all
  };
  const Case kCases[] = {
      {"wrong announced digest", base + "/builds/" + tag_ + "a.exe", Md5Of("other"), true},
      {"no announced digest", base + "/builds/" + tag_ + "a.exe", "", true},
      {"404", base + "/builds/" + tag_ + "missing.exe", Md5Of(package), true},
      {"empty last segment", base + "/builds/", Md5Of(package), false},
      {"last segment ..", base + "/builds/..", Md5Of(package), false},
      {"last segment .", base + "/builds/.", Md5Of(package), false},
      {"nothing at all", "", Md5Of(package), false},
  };
  LocalPath(tag_ + "a.exe");
  LocalPath(tag_ + "missing.exe");
  for (const auto& c : kCases) {
    server_.ClearRequests();
    updater_->packageUrl = c.url;
    updater_->packageMd5 = c.md5;
    updater_->downloadState = kDownloadNone;
    Outcome outcome = Attempt();
    EXPECT_EQ(outcome.finished, 1) << c.name;
    EXPECT_EQ(outcome.finished_wparam, 0u) << c.name;
    EXPECT_EQ(updater_->downloadState.load(), kDownloadFailed) << c.name;
    EXPECT_EQ(server_.Requests().empty(), !c.expect_request) << c.name;
    EXPECT_FALSE(updater_->FinishDownload()) << c.name;
  }
  EXPECT_FALSE(test_support::FileExists(GetAppDir() + "..-0"));
}

// The local name is the encoded address's last segment, so it always lies in the program folder.
TEST_F(DownloadWorkerTest, PackageNames) {
  const std::string package = RandomBytes(5000, 9);
  struct Case {
    std::string address_path;  // as packageUrl holds it
    std::string served_path;   // as it reaches the server
    std::string local_name;
  };
  const Case kCases[] = {
      {"/b/" + tag_ + "new setup.exe", "/b/" + tag_ + "new%20setup.exe", tag_ + "new%20setup.exe"},
      {"/b/%2e%2e", "/b/%252e%252e", "%252e%252e"},
      {"/b/" + tag_ + "x.exe?v=2", "/b/" + tag_ + "x.exe%3Fv%3D2", tag_ + "x.exe%3Fv%3D2"},
  };
  for (const auto& c : kCases) {
    Serve(c.served_path, package);
    updater_->packageUrl = server_.BaseUrl() + c.address_path;
    updater_->packageMd5 = Upper(Md5Of(package));  // an upper-case digest still matches
    const std::string local = LocalPath(c.local_name);
    Outcome outcome = Attempt();
    EXPECT_EQ(outcome.finished_wparam, 1u) << c.address_path;
    EXPECT_EQ(updater_->UpdateFileName, local) << c.address_path;
    EXPECT_TRUE(test_support::ReadFile(local) == package) << c.address_path;
  }
}

TEST_F(DownloadWorkerTest, EmptyDigestRejectsWithoutReading) {
  // A named pipe: reading it would block until the watchdog below opens its other end.
  test_support::TempDir dir;
  const std::string fifo = dir.Join("package");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  updater_->UpdateFileName = fifo;
  updater_->packageMd5 = "";
  std::atomic<bool> done{false};
  std::atomic<bool> was_read{false};
  std::thread watchdog([&] {
    if (test_support::WaitUntil([&] { return done.load(); }, std::chrono::seconds(3))) return;
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only while a reader waits
    if (fd >= 0) {
      was_read = true;
      close(fd);
    }
  });
  EXPECT_FALSE(updater_->VerifyPackage());
  done = true;
  watchdog.join();
  EXPECT_FALSE(was_read.load());
}

TEST_F(DownloadWorkerTest, MismatchIsTraced) {
  test_support::TempDir dir;
  const std::string trace = dir.Join("trace.txt");
  // The debugger output goes to the file named at process start, so check in a child.
  if (std::getenv("DEBUG_OUTPUT_FILE") != nullptr) {
    updater_->UpdateFileName = dir.Join("missing");
    updater_->packageMd5 = "0123456789ABCDEF0123456789abcdef";
    EXPECT_FALSE(updater_->VerifyPackage());
    updater_->packageMd5 = Upper(Md5Of(""));  // a missing file has the digest of empty input
    EXPECT_TRUE(updater_->VerifyPackage());
    return;
  }
  auto result = test_support::RunProcess(
      {"/proc/self/exe", "--gtest_filter=DownloadWorkerTest.MismatchIsTraced"},
      {"DEBUG_OUTPUT_FILE=" + trace});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(test_support::ReadFile(trace).find(
                "[TamsicUpdate]:  Update File Md5: 0123456789ABCDEF0123456789abcdef  Local File "
                "Md5: d41d8cd98f00b204e9800998ecf8427e \n"),
            std::string::npos)
      << test_support::ReadFile(trace);
}

// The user confirms the stop question while data arrives: the transfers stop, no finished
// message comes, and the run must not go on to install.
TEST_F(DownloadWorkerTest, CancelInTheMiddle) {
  const std::string package = RandomBytes(8 << 20, 10);
  Route slow;
  slow.rate = 256 * 1024;
  slow.file = server_.dir().Join("slow");
  test_support::WriteFile(slow.file, package);
  server_.SetRoute("/b/" + tag_ + "slow.exe", slow);
  updater_->packageUrl = server_.BaseUrl() + "/b/" + tag_ + "slow.exe";
  updater_->packageMd5 = Md5Of(package);
  LocalPath(tag_ + "slow.exe");
  window_.SetWakeup([] { updateCancelled = 1; });
  Outcome outcome = Attempt(/*expect_finished=*/false);
  window_.SetWakeup(nullptr);
  EXPECT_EQ(outcome.finished, 0);
  EXPECT_EQ(outcome.progress.size(), 1u) << "transfers stop at the next chunk";
  EXPECT_EQ(updater_->downloadState.load(), kDownloadFailed);
  EXPECT_FALSE(updater_->FinishDownload());
}

// A worker that had verified the package before the user stopped the update: the state says
// verified, but the run must not install.
TEST_F(DownloadWorkerTest, StopAfterVerificationIsNotInstalled) {
  const std::string package = RandomBytes(20000, 11);
  Serve("/b/" + tag_ + "v.exe", package);
  updater_->packageUrl = server_.BaseUrl() + "/b/" + tag_ + "v.exe";
  updater_->packageMd5 = Md5Of(package);
  LocalPath(tag_ + "v.exe");
  Outcome outcome = Attempt();
  ASSERT_EQ(outcome.finished_wparam, 1u);
  updateCancelled = 1;
  EXPECT_EQ(updater_->downloadState.load(), kDownloadVerified);
  EXPECT_FALSE(updater_->FinishDownload());
}

TEST_F(DownloadWorkerTest, NoProgressWhileTheStopQuestionIsOpen) {
  const std::string package = RandomBytes(1 << 20, 12);
  Serve("/b/" + tag_ + "q.exe", package);
  updater_->packageUrl = server_.BaseUrl() + "/b/" + tag_ + "q.exe";
  updater_->packageMd5 = Md5Of(package);
  LocalPath(tag_ + "q.exe");
  updater_->stopConfirmPending = 1;
  Outcome outcome = Attempt();
  EXPECT_TRUE(outcome.progress.empty());
  EXPECT_EQ(outcome.finished_wparam, 1u) << "data kept arriving";
}

TEST(DownloadWorker, NullArgument) { EXPECT_EQ(DownloadWorker(nullptr), 1u); }

}  // namespace
