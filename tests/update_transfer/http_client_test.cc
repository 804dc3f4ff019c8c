// Test labels: concurrent
#include "transfer/http_client.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"

namespace {

using test_support::HttpsServer;
using test_support::Route;

class HttpClientTest : public ::testing::Test {
 protected:
  // Global HTTP setup runs once, before any client in the suite is made, and cleanup runs after
  // the last test.
  static void SetUpTestSuite() { http_global_init(); }
  static void TearDownTestSuite() { http_global_cleanup(); }
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The cookie store is one object for the whole process and outlives each client. Emptying it
    // before and after every test keeps cookies from leaking between tests.
    ClearStore();
  }
  void TearDown() override { ClearStore(); }

  static void ClearStore() {
    // The store's lines are read and cleared under its own lock, as clients on other threads may
    // use it.
    cs_guard guard(the_cookie_store().lock);
    the_cookie_store().lines.clear();
  }
  static std::vector<std::string> StoreLines() {
    cs_guard guard(the_cookie_store().lock);
    return the_cookie_store().lines;
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

  HttpsServer server_;
};

TEST_F(HttpClientTest, FetchResultsTable) {
  Route ok;
  ok.body = "hello";
  server_.SetRoute("/ok", ok);
  Route redirect;
  redirect.status = 302;
  redirect.body = "R";
  redirect.headers = {{"Location", "/ok"}};
  server_.SetRoute("/redirect", redirect);
  Route not_found;
  not_found.status = 404;
  not_found.body = "N";
  server_.SetRoute("/missing", not_found);
  Route error;
  error.status = 500;
  error.body = "E";
  server_.SetRoute("/error", error);
  Route cut;
  cut.body = "0123456789";
  cut.cut_after_bytes = 6;
  server_.SetRoute("/cut", cut);
  Route headers_only;
  headers_only.body = "0123456789";
  headers_only.cut_after_status = true;
  server_.SetRoute("/headers-only", headers_only);
  Route created;
  created.status = 201;
  server_.SetRoute("/created", created);

  // The table shows that fetch tries a second time after any result but a 200 answer: each failing
  // case logs two requests and its body twice in the sink.
  struct Case {
    std::string path;
    bool other_ca;  // trust a CA that did not sign the server's certificate
    int result;
    std::string body;  // everything the sink received over both attempts
    std::size_t requests;  // HTTP requests the server saw
  };
  const Case kCases[] = {
      {"/ok", false, kHttpOk, "hello", 1},
      {"/redirect", false, kHttpFailed, "RR", 2},  // not followed; both bodies stay in the sink
      {"/missing", false, kHttpFailed, "NN", 2},
      {"/error", false, kHttpFailed, "EE", 2},
      {"/created", false, kHttpFailed, "", 2},
      {"/cut", false, kHttpOk, "012345", 1},        // broken off after the status: still success
      {"/headers-only", false, kHttpOk, "", 1},
      {"/ok", true, kHttpFailed, "", 0},             // the handshake fails both times
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    server_.ClearRequests();
    http_client client;
    std::string body;
    // The CA bundle is passed as a file path per call. The wrong bundle makes certificate checking
    // fail before any request is sent, so the server logs none.
    const std::string& ca = c.other_ca ? server_.OtherCaBundle() : server_.CaBundle();
    EXPECT_EQ(client.fetch(Url(c.path), append_to_string, &body, ca.c_str()), c.result)
        << "case " << i;
    EXPECT_EQ(body, c.body) << "case " << i;
    auto log = server_.Requests();
    EXPECT_EQ(log.size(), c.requests) << "case " << i;
    std::set<int> connections;
    for (const auto& r : log) {
      EXPECT_EQ(r.method, "GET") << "case " << i;
      EXPECT_EQ(r.target, c.path) << "case " << i;
      // The client sends no User-Agent header.
      EXPECT_FALSE(r.HasHeader("user-agent")) << "case " << i;
      connections.insert(r.connection);
    }
    // Each attempt must open a new connection: equal counts of distinct connection ids and
    // requests prove that none was reused.
    EXPECT_EQ(connections.size(), log.size()) << "case " << i << ": a connection was reused";
  }
}

TEST_F(HttpClientTest, DefaultTrustStoreDoesNotKnowTheTestAuthority) {
  // The ordinary build uses the system's trust store, which never holds the CA made for the test.
  server_.SetRoute("/ok", Route{});
  http_client client;
  std::string body;
  // With a null bundle the handle falls back to the system trust store, which rejects the test CA.
  EXPECT_EQ(client.fetch(Url("/ok"), append_to_string, &body, nullptr), kHttpFailed);
  // The same handle verifies against the named bundle, and then against the default again.
  EXPECT_EQ(client.fetch(Url("/ok"), append_to_string, &body, server_.CaBundle().c_str()),
            kHttpOk);
  EXPECT_EQ(client.fetch(Url("/ok"), append_to_string, &body, nullptr), kHttpFailed);
  // Only the middle fetch reaches the server. Both null-bundle fetches fail during the handshake,
  // which also shows a bundle does not stick to the handle.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, QueryIsSentAsGiven) {
  server_.SetRoute("/get", Route{});
  http_client client;
  std::string body;
  // Percent escapes, spaces encoded as %20 and an encoded UTF-8 byte pair must arrive byte for
  // byte, so the client must not re-encode or decode the URL.
  const std::string target = "/get?channel=beta&product=a%20b%C3%BC&ver=400&type=2";
  ASSERT_EQ(client.fetch(Url(target), append_to_string, &body, server_.CaBundle().c_str()),
            kHttpOk);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, target);
}

// Sink that accepts no bytes of any chunk it is given.
size_t Refuse(char*, size_t, size_t, void*) { return 0; }

TEST_F(HttpClientTest, RefusingSinkIsJudgedByStatusAlone) {
  Route ok;
  ok.body = "payload";
  server_.SetRoute("/ok", ok);
  Route missing;
  missing.status = 404;
  missing.body = "payload";
  server_.SetRoute("/missing", missing);
  http_client client;
  const std::string ca = server_.CaBundle();
  // A sink that takes nothing does not turn a 200 into failure.
  EXPECT_EQ(client.fetch(Url("/ok"), Refuse, nullptr, ca.c_str()), kHttpOk);
  // append_to_string with a null target refuses every chunk (see AppendToStringTest), yet the
  // result still follows the status.
  EXPECT_EQ(client.fetch(Url("/ok"), append_to_string, nullptr, ca.c_str()), kHttpOk);
  EXPECT_EQ(client.fetch(Url("/missing"), Refuse, nullptr, ca.c_str()), kHttpFailed);
}

TEST_F(HttpClientTest, CookiesTravelBetweenClients) {
  Route set;
  // Two Set-Cookie headers in one answer must become two store lines.
  set.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "lang=de; Path=/"}};
  server_.SetRoute("/set", set);
  Route set_more;
  set_more.headers = {{"Set-Cookie", "extra=1; Path=/"}};
  server_.SetRoute("/set-more", set_more);
  Route refuse;
  refuse.status = 403;
  refuse.headers = {{"Set-Cookie", "denied=1; Path=/"}};
  server_.SetRoute("/refuse", refuse);
  Route echo;
  echo.echo_cookies = true;
  server_.SetRoute("/echo", echo);
  const std::string ca = server_.CaBundle();

  {
    http_client first;
    std::string body;
    ASSERT_EQ(first.fetch(Url("/set"), append_to_string, &body, ca.c_str()), kHttpOk);
  }
  std::vector<std::string> lines = StoreLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string joined = lines[0] + "\n" + lines[1];
  // Store lines are tab-separated records, with the name and value as adjacent fields.
  EXPECT_NE(joined.find("\tsession\tabc"), std::string::npos) << joined;
  EXPECT_NE(joined.find("\tlang\tde"), std::string::npos) << joined;

  // A failed request does not touch the store, whatever cookies it carried.
  {
    http_client failing;
    std::string body;
    EXPECT_EQ(failing.fetch(Url("/refuse"), append_to_string, &body, ca.c_str()), kHttpFailed);
  }
  EXPECT_EQ(StoreLines(), lines);

  // Another client replays the stored cookies; after its success the store holds the replayed
  // cookies and the new one.
  http_client second;
  std::string echoed;
  ASSERT_EQ(second.fetch(Url("/echo"), append_to_string, &echoed, ca.c_str()), kHttpOk);
  EXPECT_NE(echoed.find("session=abc"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("lang=de"), std::string::npos) << echoed;
  // "denied" arrived with a 403, so it never reached the store and is not replayed.
  EXPECT_EQ(echoed.find("denied"), std::string::npos) << echoed;
  std::string body;
  ASSERT_EQ(second.fetch(Url("/set-more"), append_to_string, &body, ca.c_str()), kHttpOk);
  // The two replayed cookies plus "extra" make three lines.
  EXPECT_EQ(StoreLines().size(), 3u);

  // With an empty store, the handle forgets what it received before.
  ClearStore();
  echoed.clear();
  ASSERT_EQ(second.fetch(Url("/echo"), append_to_string, &echoed, ca.c_str()), kHttpOk);
  EXPECT_EQ(echoed, "");
  auto log = server_.Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_FALSE(log.back().HasHeader("cookie"));
  // The handle knew no cookie after that request, so the store stays empty.
  EXPECT_TRUE(StoreLines().empty());
}

TEST_F(HttpClientTest, ClientsOnSeveralThreadsShareTheStore) {
  Route set;
  set.headers = {{"Set-Cookie", "shared=1; Path=/"}};
  server_.SetRoute("/set", set);
  const std::string ca = server_.CaBundle();
  std::vector<std::thread> threads;
  // Starting at -1, a thread that never stored its result fails the check below.
  std::vector<int> results(4, -1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      http_client client;
      std::string body;
      results[t] = client.fetch(Url("/set"), append_to_string, &body, ca.c_str());
    });
  }
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, kHttpOk);
  std::vector<std::string> lines = StoreLines();
  // Four successful clients each stored "shared=1", yet only one line remains, so a repeated
  // cookie replaces the earlier line instead of being added.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tshared\t1"), std::string::npos);
}

// append_to_string appends size × count bytes and returns that product. A null data pointer, a
// null sink, or a zero size or count leaves the sink unchanged.
TEST(AppendToStringTest, RefusesWhatItCannotStore) {
  char data[] = "abcdef";
  std::string sink = "x";
  struct Case {
    char* data;
    std::string* sink;
    size_t size;
    size_t count;
    bool accepted;
    std::string after;
  };
  const Case kCases[] = {
      {data, &sink, 1, 3, true, "xabc"},
      {data, &sink, 3, 2, true, "xabcabcdef"},
      {nullptr, &sink, 1, 3, false, "xabcabcdef"},
      {data, nullptr, 1, 3, false, "xabcabcdef"},
      {data, &sink, 0, 3, false, "xabcabcdef"},
      {data, &sink, 3, 0, false, "xabcabcdef"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    size_t r = append_to_string(c.data, c.size, c.count, c.sink);
    // For the zero size or count cases the product is 0, so a refused call there must return
    // something other than 0.
    EXPECT_EQ(r == c.size * c.count, c.accepted) << "case " << i;
    EXPECT_EQ(sink, c.after) << "case " << i;
  }
}

}  // namespace
