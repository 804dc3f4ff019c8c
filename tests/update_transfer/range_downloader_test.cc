// Test labels: concurrent
#include "transfer/range_downloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/window_message.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace {

using test_support::HttpsServer;
using test_support::Route;
using test_support::TempDir;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t value = random();
    std::memcpy(&bytes[i], &value, 8);
  }
  for (std::size_t i = size & ~std::size_t(7); i < size; ++i) bytes[i] = char(random());
  return bytes;
}

// The part-file folder: the folder of this test program.
std::string ProgramFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

class CurlGlobal : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const kCurlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

// A progress window stand-in: a registered queue with a unique handle.
class ProgressWindow {
 public:
  ProgressWindow() : queue_(NextHandle()) {}
  platform::WindowHandle handle() const { return queue_.window(); }
  std::vector<platform::WindowMessage> Drain() {
    std::vector<platform::WindowMessage> messages;
    platform::WindowMessage message;
    while (queue_.TryTake(&message)) messages.push_back(message);
    return messages;
  }
  platform::WindowMessageQueue& queue() { return queue_; }

 private:
  static platform::WindowHandle NextHandle() {
    static std::atomic<platform::WindowHandle> next{0x7100000 + platform::WindowHandle(getpid())};
    return next.fetch_add(0x100000);
  }
  platform::WindowMessageQueue queue_;
};

class RangeDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Part files lie in the program folder: a name of its own per test keeps them apart.
    name_ = std::string("rd_") + info->name() + "_" + std::to_string(getpid()) + ".bin";
    destination_ = out_.Join(name_);
  }

  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(test_support::FileExists(range_downloader::part_path(destination_, i)))
          << "part file " << i << " left behind";
    }
  }

  // Serves |bytes| at |path| and returns the file's address.
  std::string Serve(const std::string& path, const std::string& bytes, Route route = Route()) {
    route.file = server_.dir().Join("served" + std::to_string(served_++));
    test_support::WriteFile(route.file, bytes);
    server_.SetRoute(path, route);
    return server_.BaseUrl() + path;
  }

  bool Run(const std::string& url, const std::string& probe_url, download_owner owner = {},
           std::uint32_t parts = 4) {
    range_downloader downloader(url, probe_url, destination_, window_.handle(), owner, parts);
    downloader.set_ca_bundle(server_.CaBundle());
    bool ok = downloader.run();
    plain_ = downloader.used_plain_transfer();
    total_ = downloader.total_size();
    received_ = downloader.received();
    return ok;
  }

  std::vector<test_support::ServerRequest> RangeRequests() {
    std::vector<test_support::ServerRequest> ranged;
    for (const auto& request : server_.Requests()) {
      if (request.HasHeader("range")) ranged.push_back(request);
    }
    return ranged;
  }

  HttpsServer server_;
  TempDir out_;
  ProgressWindow window_;
  std::string name_;
  std::string destination_;
  int served_ = 0;
  bool plain_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
};

TEST(RangeArithmetic, SplitRanges) {
  using R = range_downloader::byte_range;
  struct Case {
    std::int64_t total;
    std::uint32_t parts;
    std::vector<R> expected;
  };
  const Case kCases[] = {
      {10, 4, {{0, 1}, {2, 3}, {4, 5}, {6, 9}}},
      {4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {10, 1, {{0, 9}}},
      // Beyond 32 bits: 21474836483 bytes over 2.
      {21474836483, 2, {{0, 10737418240}, {10737418241, 21474836482}}},
      {3, 4, {}},   // shorter than the part count: one plain transfer
      {0, 4, {}},   // failed probe
      {-1, 4, {}},  // no length reported
      {10, 0, {}},  // no parts
  };
  for (std::size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    auto ranges = range_downloader::split_ranges(kCases[i].total, kCases[i].parts);
    ASSERT_EQ(ranges.size(), kCases[i].expected.size()) << "case " << i;
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      EXPECT_EQ(ranges[j].first, kCases[i].expected[j].first) << "case " << i << " range " << j;
      EXPECT_EQ(ranges[j].last, kCases[i].expected[j].last) << "case " << i << " range " << j;
    }
  }
}

TEST(RangeArithmetic, FileNameAndPartPath) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case kCases[] = {
      {"/opt/app/setup.exe", "setup.exe"},
      {"C:\\app\\setup.exe", "setup.exe"},
      {"a/b\\c", "c"},
      {"a\\b/c", "c"},
      {"setup.exe", "setup.exe"},
      {"dir/", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(range_downloader::file_name_of(c.path), c.name) << c.path;
  }
  // The part files lie in the program folder even when the destination lies elsewhere.
  EXPECT_EQ(range_downloader::part_path("/elsewhere/setup.exe", 3),
            ProgramFolder() + "setup.exe-3");
  EXPECT_EQ(range_downloader::part_path("setup.exe", 0), ProgramFolder() + "setup.exe-0");
}

TEST_F(RangeDownloaderTest, FiftyMegabytePackage) {
  const std::string package = RandomBytes(50 * 1000 * 1000 + 3, 1);
  std::string url = Serve("/pkg/setup.exe", package);
  ASSERT_TRUE(Run(url, url));
  EXPECT_FALSE(plain_);
  EXPECT_EQ(total_, package.size());
  EXPECT_EQ(received_, package.size());
  EXPECT_TRUE(test_support::ReadFile(destination_) == package) << "merged file differs";

  // One probe without Range, then exactly the four ranges, the last taking the remainder.
  auto ranged = RangeRequests();
  ASSERT_EQ(ranged.size(), 4u);
  std::vector<std::string> ranges;
  for (const auto& request : ranged) ranges.push_back(request.Header("range"));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-12499999", "bytes=12500000-24999999",
                                              "bytes=25000000-37499999",
                                              "bytes=37500000-50000002"}));

  // A progress message for every chunk, rising to the total.
  auto messages = window_.Drain();
  ASSERT_GT(messages.size(), 4u);
  std::intptr_t last = 0;
  for (const auto& message : messages) {
    ASSERT_EQ(message.message, kDownloadProgressMessage);
    ASSERT_EQ(message.wparam, package.size());
    ASSERT_GT(message.lparam, last);
    last = message.lparam;
  }
  EXPECT_EQ(last, static_cast<std::intptr_t>(package.size()));
}

// Answers that the downloader cannot use as ranges. Where a whole file can still be had with
// one plain transfer, the result is the package; otherwise the merged file differs from it and
// the digest check rejects it.
TEST_F(RangeDownloaderTest, FaultsEndWithTheFileOrAWrongFile) {
  const std::string package = RandomBytes(1 << 20, 2);
  std::string good_url = Serve("/good", package);
  Route ignoring;
  ignoring.ignore_range = true;
  std::string ignoring_url = Serve("/ignoring", package, ignoring);
  Route cut;
  cut.cut_after_bytes = 1000;
  std::string cut_url = Serve("/cut", package, cut);
  Route moved;
  moved.status = 302;
  moved.body = "moved";
  moved.headers = {{"Location", "/good"}};
  server_.SetRoute("/moved", moved);
  Route fixed_range;
  fixed_range.status = 206;
  fixed_range.body = "0123456789";
  fixed_range.headers = {{"Content-Range", "bytes 0-9/10"}};
  server_.SetRoute("/fixed-range", fixed_range);
  std::string tiny_url = Serve("/tiny", "abc");
  std::string empty_url = Serve("/empty", "");
  const std::string base = server_.BaseUrl();
  const std::string refused = "https://127.0.0.1:1/nothing";  // nothing listens on port 1

  struct Case {
    const char* name;
    std::string url;
    std::string probe_url;
    bool expect_package;  // else: the file must differ from the package
    std::string expected;  // when not the package: the exact merged content, if known
    bool expect_plain;
  };
  const Case kCases[] = {
      {"server ignores Range", ignoring_url, ignoring_url, true, "", true},
      {"probe fails", good_url, refused, true, "", true},
      {"shorter than the part count", tiny_url, tiny_url, false, "abc", true},
      {"empty file", empty_url, empty_url, false, "", true},
      {"connection cut in each range", cut_url, cut_url, false, "", false},
      {"redirect: probe follows, ranges do not", base + "/moved", base + "/moved", false,
       "movedmovedmovedmoved", false},
      {"404", base + "/missing", base + "/missing", false,
       "not foundnot foundnot foundnot found", false},
      {"Content-Range other than asked", base + "/fixed-range", base + "/fixed-range", false,
       "0123456789", true},
  };
  for (const auto& c : kCases) {
    server_.ClearRequests();
    ASSERT_TRUE(Run(c.url, c.probe_url)) << c.name;
    std::string merged = test_support::ReadFile(destination_);
    if (c.expect_package) {
      EXPECT_TRUE(merged == package) << c.name << ": " << merged.size() << " bytes";
    } else {
      EXPECT_FALSE(merged == package) << c.name;
      if (std::string(c.name) != "connection cut in each range") {
        EXPECT_EQ(merged, c.expected) << c.name;
      } else {
        EXPECT_LT(merged.size(), package.size()) << c.name;
      }
    }
    EXPECT_EQ(plain_, c.expect_plain) << c.name;
    EXPECT_EQ(received_, merged.size()) << c.name;
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(test_support::FileExists(range_downloader::part_path(destination_, i)))
          << c.name << ": part " << i;
    }
  }
}

TEST_F(RangeDownloaderTest, RedirectIsFollowedOnlyByTheProbe) {
  std::string url = Serve("/target", RandomBytes(4000, 3));
  Route moved;
  moved.status = 302;
  moved.headers = {{"Location", "/target"}};
  server_.SetRoute("/moved", moved);
  ASSERT_TRUE(Run(server_.BaseUrl() + "/moved", server_.BaseUrl() + "/moved"));
  EXPECT_EQ(total_, 4000u) << "the probe learns the final length";
  int probes_of_target = 0;
  for (const auto& request : server_.Requests()) {
    if (request.target == "/target") {
      EXPECT_FALSE(request.HasHeader("range")) << "a range followed the redirect";
      ++probes_of_target;
    }
  }
  EXPECT_EQ(probes_of_target, 1);
  EXPECT_EQ(RangeRequests().size(), 4u);
}

TEST_F(RangeDownloaderTest, CancelStopsTheTransfers) {
  const std::string package = RandomBytes(8 << 20, 4);
  Route slow;
  slow.rate = 256 * 1024;  // per connection: the whole file would take 8 s
  std::string url = Serve("/slow", package, slow);
  std::atomic<std::uint8_t> cancelled{0};
  // The "window" confirms the stop as soon as the first progress arrives.
  window_.queue().SetWakeup([&] { cancelled = 1; });
  ASSERT_TRUE(Run(url, url, download_owner{&cancelled, nullptr}));
  ASSERT_EQ(cancelled.load(), 1);
  auto messages = window_.Drain();
  // The callbacks run on the downloader's thread: the chunk after the confirmation is refused.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_LT(received_, package.size() / 4);
  EXPECT_EQ(test_support::ReadFile(destination_).size(), received_);
}

// A server that sends its headers and then nothing more delivers no chunk at which the
// cancellation could be seen, and no time-out ends such a transfer; the download must still end
// once the user has stopped it. (A plain socket server: the stall needs no TLS.)
TEST_F(RangeDownloaderTest, CancelEndsAStalledTransfer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/pkg";
  std::atomic<bool> answered{false};
  std::thread server([&] {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char request[4096];
    (void)!recv(connection, request, sizeof(request), 0);
    const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    (void)!send(connection, kHead, sizeof(kHead) - 1, MSG_NOSIGNAL);
    answered = true;
    char ignored;
    (void)!recv(connection, &ignored, 1, 0);  // holds the connection until the client leaves
    close(connection);
  });
  std::atomic<std::uint8_t> cancelled{0};
  std::thread user([&] {
    test_support::WaitUntil([&] { return answered.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = 1;
  });
  // The probe goes to a closed port, so the file is fetched as one plain transfer.
  ASSERT_TRUE(Run(url, "https://127.0.0.1:1/probe", download_owner{&cancelled, nullptr}));
  user.join();
  server.join();
  close(listener);
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(received_, 0u);
  EXPECT_EQ(test_support::ReadFile(destination_), "");
}

TEST_F(RangeDownloaderTest, NoProgressWhileTheStopQuestionIsOpen) {
  const std::string package = RandomBytes(2 << 20, 5);
  std::string url = Serve("/pkg", package);
  std::atomic<std::uint8_t> pending{1};
  ASSERT_TRUE(Run(url, url, download_owner{nullptr, &pending}));
  EXPECT_EQ(received_, package.size()) << "data keeps arriving";
  EXPECT_TRUE(test_support::ReadFile(destination_) == package);
  EXPECT_TRUE(window_.Drain().empty());
}

TEST_F(RangeDownloaderTest, DestinationThatCannotBeCreatedFails) {
  std::string url = Serve("/pkg", "data");
  destination_ = out_.Join("no-such-folder/" + name_);
  EXPECT_FALSE(Run(url, url));
  EXPECT_TRUE(server_.Requests().empty()) << "nothing is fetched";
}

TEST_F(RangeDownloaderTest, LongProgramFolder) {
  const std::string package = RandomBytes(300000, 6);
  std::string url = Serve("/pkg/setup.exe", package);
  std::string folder = out_.Join(std::string(100, 'a') + "/" + std::string(100, 'b'));
  std::filesystem::create_directories(folder);
  std::string program = folder + "/child_test";
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto result = test_support::RunProcess(
      {program},
      {"RD_CHILD_URL=" + url, "RD_CHILD_CA=" + server_.CaBundle(), "RD_CHILD_DEST=" + destination_},
      std::chrono::seconds(60));
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(test_support::ReadFile(destination_) == package);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(test_support::FileExists(folder + "/" + name_ + "-" + std::to_string(i)));
  }
  EXPECT_EQ(RangeRequests().size(), 4u);
}

}  // namespace

// A copy of this program placed under a long folder (see LongProgramFolder) downloads once
// instead of running the tests: exit code 0 when the ranged download worked with part files whose
// paths are longer than 127 bytes.
int main(int argc, char** argv) {
  const char* url = std::getenv("RD_CHILD_URL");
  if (url != nullptr) {
    const char* destination = std::getenv("RD_CHILD_DEST");
    range_downloader downloader(url, url, destination, 0, {}, 4);
    downloader.set_ca_bundle(std::getenv("RD_CHILD_CA"));
    if (!downloader.run()) return 1;
    if (downloader.used_plain_transfer()) return 2;
    if (range_downloader::part_path(destination, 0).size() <= 127u) return 3;
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
