/*
 * Checks the HTTPS test server from the outside, with libcurl as the client. Get() runs one
 * blocking transfer on a fresh easy handle, trusting the given CA file and collecting body, header
 * text and status into a Reply. Every test gets its own server from the fixture, whose SetUp stops
 * the test when the server did not start. The tests cover routes and the request log, certificate
 * checks, cookie echo, byte ranges, a sparse 1 GiB file, cut and slowed bodies, and parallel
 * connections.
 */
#include "support/https_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace {

using test_support::HttpsServer;
using test_support::Route;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both write and header callback; returning size * count tells curl every byte was
// taken, while any other count would end the transfer with an error.
size_t Append(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct Request {
  std::string url;
  std::string ca;
  // The default initializers let a Request be braced with only a URL and a CA file.
  std::vector<std::string> headers = {};
  bool head = false;
  std::atomic<bool>* abort = nullptr;
};

// A non-zero return from the progress callback makes curl stop the transfer with
// CURLE_ABORTED_BY_CALLBACK, so another thread can end it by setting the flag.
int AbortWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

Reply Get(const Request& request) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // CURLOPT_NOSIGNAL keeps curl from using signals, which matters because Get runs on several
  // threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (request.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.abort) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.abort);
    // The progress callback is only called when NOPROGRESS is turned off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  reply.code = curl_easy_perform(curl);
  // The status is read even after a failed transfer; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

class HttpsServerTest : public ::testing::Test {
 protected:
  // curl_global_init runs once for the suite, before any test starts threads.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  HttpsServer server_;
};

TEST_F(HttpsServerTest, AnswersRoutesAndLogsRequests) {
  Route r;
  r.status = 302;
  r.body = "moved";
  r.headers = {{"Location", "/next"}, {"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}};
  server_.SetRoute("/start", r);
  // The encoded %20 in the query checks that the logged target is the text as sent.
  Reply reply = Get({server_.BaseUrl() + "/start?x=1&y=%20", server_.CaBundle(),
                     {"Cookie: c=3", "Range: bytes=0-1", "X-Test: yes"}});
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "moved");
  EXPECT_NE(reply.headers.find("Location: /next"), std::string::npos);
  EXPECT_NE(reply.headers.find("Set-Cookie: a=1; Path=/"), std::string::npos);
  EXPECT_NE(reply.headers.find("Set-Cookie: b=2"), std::string::npos);

  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/start?x=1&y=%20");
  EXPECT_EQ(log[0].Header("cookie"), "c=3");
  EXPECT_EQ(log[0].Header("range"), "bytes=0-1");
  EXPECT_EQ(log[0].Header("x-test"), "yes");
  // libcurl sends no User-Agent unless one is set, so the log lists only headers actually sent.
  EXPECT_FALSE(log[0].HasHeader("user-agent"));

  Reply missing = Get({server_.BaseUrl() + "/nothing", server_.CaBundle()});
  EXPECT_EQ(missing.status, 404);
  server_.ClearRequests();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpsServerTest, CertificateIsCheckedAgainstTheTestAuthority) {
  server_.SetRoute("/", Route{});
  EXPECT_EQ(Get({server_.BaseUrl() + "/", server_.CaBundle()}).code, CURLE_OK);
  // The certificate also names localhost, so the host-name check passes for it too.
  EXPECT_EQ(Get({"https://localhost:" + std::to_string(server_.port()) + "/", server_.CaBundle()})
                .code,
            CURLE_OK);
  // A CA that did not sign the certificate must fail verification, which shows curl really checks
  // it.
  EXPECT_EQ(Get({server_.BaseUrl() + "/", server_.OtherCaBundle()}).code,
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpsServerTest, EchoesCookies) {
  Route r;
  r.echo_cookies = true;
  server_.SetRoute("/echo", r);
  EXPECT_EQ(Get({server_.BaseUrl() + "/echo", server_.CaBundle(), {"Cookie: k=v; m=n"}}).body,
            "k=v; m=n");
  EXPECT_EQ(Get({server_.BaseUrl() + "/echo", server_.CaBundle()}).body, "");
}

TEST_F(HttpsServerTest, ServesFileRanges) {
  std::string content;
  // Letters cycle a to z, so each offset has a known byte: offset 990 is 990 % 26 = 2, the letter
  // c.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string file = server_.dir().Join("file.bin");
  test_support::WriteFile(file, content);
  Route r;
  r.file = file;
  server_.SetRoute("/file", r);
  r.ignore_range = true;
  server_.SetRoute("/plain", r);

  struct Case {
    std::string path;
    std::string range;  // empty: no Range header
    long status;
    std::string body;
    std::string content_range;
  };
  const Case kCases[] = {
      {"/file", "", 200, content, ""},
      {"/file", "bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/1000"},
      {"/file", "bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"/file", "bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"/file", "bytes=500-5000", 206, content.substr(500), "bytes 500-999/1000"},
      {"/file", "bytes=1000-", 416, "", "bytes */1000"},
      {"/file", "bytes=9-3", 416, "", "bytes */1000"},
      {"/plain", "bytes=0-9", 200, content, ""},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    std::vector<std::string> headers;
    if (!c.range.empty()) headers.push_back("Range: " + c.range);
    Reply reply = Get({server_.BaseUrl() + c.path, server_.CaBundle(), headers});
    EXPECT_EQ(reply.code, CURLE_OK) << "case " << i;
    EXPECT_EQ(reply.status, c.status) << "case " << i;
    EXPECT_EQ(reply.body, c.body) << "case " << i;
    if (c.content_range.empty()) {
      // A whole-file 200 answer must carry no Content-Range header.
      EXPECT_EQ(reply.headers.find("Content-Range"), std::string::npos) << "case " << i;
    } else {
      EXPECT_NE(reply.headers.find("Content-Range: " + c.content_range), std::string::npos)
          << "case " << i;
    }
  }
}

TEST_F(HttpsServerTest, ServesLargeSparseFileWithoutReadingItWhole) {
  const std::string file = server_.dir().Join("big.bin");
  {
    std::ofstream out(file, std::ios::binary);
    out << "head";
  }
  // 1 << 30 is 1073741824 bytes; resize_file leaves a hole, so only the first and last four bytes
  // are written.
  const std::uintmax_t size = 1ull << 30;
  std::filesystem::resize_file(file, size);
  {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "tail";
  }
  Route r;
  r.file = file;
  server_.SetRoute("/big", r);
  Reply head = Get({server_.BaseUrl() + "/big", server_.CaBundle(), {}, /*head=*/true});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: 1073741824"), std::string::npos);
  // 1073741820 is size - 4, so the open range covers exactly the four tail bytes, ending at
  // 1073741823.
  Reply tail = Get({server_.BaseUrl() + "/big", server_.CaBundle(), {"Range: bytes=1073741820-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "tail");
  EXPECT_NE(tail.headers.find("Content-Range: bytes 1073741820-1073741823/1073741824"),
            std::string::npos);
}

TEST_F(HttpsServerTest, FaultsCutTheBody) {
  Route r;
  r.body = "0123456789";
  r.cut_after_bytes = 4;
  server_.SetRoute("/cut", r);
  Reply cut = Get({server_.BaseUrl() + "/cut", server_.CaBundle()});
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "0123");
  // curl reports a transfer that ended before the announced length as CURLE_PARTIAL_FILE.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);

  r.cut_after_bytes = -1;
  r.cut_after_status = true;
  server_.SetRoute("/status-only", r);
  Reply status_only = Get({server_.BaseUrl() + "/status-only", server_.CaBundle()});
  EXPECT_EQ(status_only.status, 200);
  EXPECT_EQ(status_only.body, "");
  // Any failure code is accepted for a reply that stops after the status line.
  EXPECT_NE(status_only.code, CURLE_OK);

  r.cut_after_status = false;
  // 2000 bytes at 4000 bytes per second take about half a second.
  r.rate = 4000;
  r.body = std::string(2000, 'r');
  server_.SetRoute("/slow", r);
  EXPECT_EQ(Get({server_.BaseUrl() + "/slow", server_.CaBundle()}).body, r.body);
}

// A connection held open by a slow body must not keep other clients waiting.
TEST_F(HttpsServerTest, ServesConnectionsConcurrently) {
  Route slow;
  slow.body = std::string(100000, 's');
  // 100000 bytes at 100 bytes per second would take about 1000 seconds, beyond curl's 60-second
  // limit, so the transfer is stopped through the abort flag.
  slow.rate = 100;  // would take far longer than the test unless aborted
  server_.SetRoute("/slow", slow);
  Route fast;
  fast.body = "quick";
  server_.SetRoute("/fast", fast);

  std::atomic<bool> abort{false};
  std::atomic<bool> slow_done{false};
  Reply slow_reply;
  std::thread slow_thread([&] {
    Request request{server_.BaseUrl() + "/slow", server_.CaBundle()};
    request.abort = &abort;
    slow_reply = Get(request);
    slow_done = true;
  });
  // Waiting until the slow request is logged makes the fast requests start while the slow
  // connection is held.
  ASSERT_TRUE(test_support::WaitUntil([&] { return !server_.Requests().empty(); }));

  std::vector<std::thread> others;
  std::vector<Reply> replies(4);
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&, i] { replies[i] = Get({server_.BaseUrl() + "/fast", server_.CaBundle()}); });
  }
  for (auto& t : others) t.join();
  // The slow transfer still running after all four fast replies shows they were served alongside
  // it.
  EXPECT_FALSE(slow_done.load());
  for (const auto& reply : replies) EXPECT_EQ(reply.body, "quick");
  abort = true;
  slow_thread.join();
  EXPECT_EQ(slow_reply.code, CURLE_ABORTED_BY_CALLBACK);

  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 5u);
  std::set<int> connections;
  for (const auto& r : log) connections.insert(r.connection);
  // Each Get uses its own easy handle, so the five requests arrive on five connections with
  // distinct numbers.
  EXPECT_EQ(connections.size(), 5u);
}

}  // namespace
