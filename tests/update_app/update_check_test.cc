/*
 * Drives Updater::GetFileHash against a local HTTPS server that answers the build query path, and
 * checks what it sends, what it writes to the debugger output, and which package address, digest
 * and minimum version it keeps. Each check builds a fresh Updater with its own trace file, so
 * traces from one case never mix with the next. The cases cover replies that offer nothing, the
 * choice among blockurl entries, the query string and its length limit, retries after failed
 * requests, an untrusted certificate, and the test mode read from an update.ini beside the
 * program, which needs a child run from a copied executable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/updater.h"
#include "platform/debug_output.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "transfer/http_client.h"
#include "transfer/settings/loopback_build_settings.h"

namespace {

using test_support::HttpsServer;
using test_support::Route;

// Every check request targets this path, and Reply installs the server's answer for it.
constexpr char kPath[] = "/pendra-common-cloud/anon/autoBuild/get";

// What one check returned, wrote and kept; packageUrl and packageMd5 stay empty whenever no
// package is chosen.
struct Outcome {
  bool result = false;
  std::string traces;
  std::string packageUrl;
  std::string packageMd5;
  std::string minVersion;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The HTTP library's global init and cleanup bracket the whole suite rather than each test.
  static void SetUpTestSuite() { http_global_init(); }
  static void TearDownTestSuite() { http_global_cleanup(); }

  // Points the client at this server with its CA bundle, then empties the shared cookie store
  // under its lock so cookies left by an earlier check cannot travel with the next request.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    set_loopback_build_settings("127.0.0.1:" + std::to_string(server_.port()),
                                server_.CaBundle());
    cs_guard guard(the_cookie_store().lock);
    the_cookie_store().lines.clear();
  }
  // Switches capture off in case a check ended before doing so itself.
  void TearDown() override { platform::SetDebugOutputFile(""); }

  // Replaces the answer for kPath; status defaults to 200, so most cases vary only the body.
  void Reply(const std::string& body, int status = 200) {
    Route r;
    r.status = status;
    r.body = body;
    server_.SetRoute(kPath, r);
  }

  // Runs one check with the given switches and collects what it wrote and decided.
  Outcome Check(const std::wstring& version = L"1.0", const std::wstring& product = L"prod",
                const std::wstring& channel = L"beta") {
    // Each run numbers its own trace file, so the file read below holds only this check's output.
    const std::string trace_file = traces_.Join("trace" + std::to_string(++runs_) + ".txt");
    platform::SetDebugOutputFile(trace_file);
    Updater updater(L"client.exe", channel, L"", product, version, 1124, 77);
    Outcome outcome;
    outcome.result = updater.GetFileHash();
    // Capture ends before reading, so the file holds the whole check and nothing written
    // afterwards.
    platform::SetDebugOutputFile("");
    outcome.traces = test_support::ReadFile(trace_file);
    outcome.packageUrl = updater.packageUrl;
    outcome.packageMd5 = updater.packageMd5;
    outcome.minVersion = updater.minVersion;
    return outcome;
  }

  std::string RequestUrl(const std::string& query) const {
    return server_.BaseUrl() + kPath + "?" + query;
  }
  // The first trace line of every check; the default query matches Check's default arguments and,
  // with no update.ini present, type=2.
  std::string ReqTrace(const std::string& query = "channel=beta&product=prod&ver=1.0&type=2") const {
    return "[TamsicUpdate]: GetFileHash Req " + RequestUrl(query) + "\n";
  }

  HttpsServer server_;
  test_support::TempDir traces_;
  int runs_ = 0;
};

TEST_F(UpdateCheckTest, RepliesThatOfferNothing) {
  struct Case {
    std::string reply;
    std::string trace;  // after the request line; "%s" stands for the reply text
  };
  // Row templates; the loop below puts the raw reply text in place of %s.
  const std::string kLost = "[TamsicUpdate]: LOST Code Node %s ERROR \n";
  const std::string kType = "[TamsicUpdate]: Resp Node Type %s ERROR \n";
  const std::string kNoNeed = "[TamsicUpdate]: No need update %s \n";
  const Case kCases[] = {
      // Not JSON.
      {"<html>busy</html>", "[TamsicUpdate]: Prase Resp %s ERROR \n"},
      {"{\"code\":0", "[TamsicUpdate]: Prase Resp %s ERROR \n"},
      // No integer code.
      {"{\"data\":{}}", kLost},
      {"{\"code\":\"0\"}", kLost},
      {"{\"code\":null}", kLost},
      {"{\"code\":1.5}", kLost},
      {"{\"code\":4294967296}", kLost},
      {"{\"code\":true}", kLost},
      {"[{\"code\":0}]", kLost},
      {"5", kLost},
      // Code not 0.
      {"{\"code\":3}", "[TamsicUpdate]: Code Status %s ERROR \n"},
      {"{\"code\":-1,\"data\":{\"version\":\"9\"}}", "[TamsicUpdate]: Code Status %s ERROR \n"},
      // No data: no trace.
      {"{\"code\":0}", ""},
      {"{\"code\":0.0,\"data\":null}", ""},
      {"{\"code\":0,\"data\":{}}", ""},
      {"{\"code\":0,\"data\":[]}", ""},
      // Latest version not higher.
      {"{\"code\":0,\"data\":{\"version\":\"1.0\"}}", kNoNeed},
      {"{\"code\":0,\"data\":{\"version\":\"0.9\",\"blockurl\":[]}}", kNoNeed},
      {"{\"code\":0,\"data\":{\"min_ver\":\"2.0\"}}", kNoNeed},
      {"{\"code\":0,\"data\":{\"version\":null}}", kNoNeed},
      {"{\"code\":0,\"data\":{\"version\":1}}", kNoNeed},  // a number reads as its text "1"
      // blockurl missing, empty or not an array: no trace.
      {"{\"code\":0,\"data\":{\"version\":\"2.0\"}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":null}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[]}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":{}}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":\"x\"}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":{\"a\":1}}}", ""},
      // No entry for either version.
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"ver_range\":\"1.5-2.0\","
       "\"url\":\"u\",\"md5\":\"m\"},{\"ver_range\":\"2.0\",\"url\":\"v\"},{\"url\":\"w\"}]}}",
       ""},
      // JSON types the check cannot use.
      {"{\"code\":0,\"data\":\"2.0\"}", kType},
      {"{\"code\":0,\"data\":7}", kType},
      {"{\"code\":0,\"data\":{\"version\":[\"2.0\"]}}", kType},
      {"{\"code\":0,\"data\":{\"version\":{}}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"min_ver\":null}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"min_ver\":1}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[5]}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[null]}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[[]]}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":{},"
       "\"ver_range\":\"1.0-2.0\"}]}}",
       kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"md5\":[1],"
       "\"ver_range\":\"1.0-2.0\"}]}}",
       kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"ver_range\":{}}]}}", kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"type\":\"1\","
       "\"ver_range\":\"1.0-2.0\"}]}}",
       kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"type\":4294967296,"
       "\"ver_range\":\"1.0-2.0\"}]}}",
       kType},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"type\":true,"
       "\"ver_range\":\"1.0-2.0\"}]}}",
       kType},
  };
  // Every reply here must fail the check: the expected trace is the request line plus at most one
  // row, and the cases with an empty row show that some refusals write nothing.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    Reply(c.reply);
    Outcome outcome = Check();
    std::string expected = ReqTrace();
    if (!c.trace.empty()) {
      std::string row = c.trace;
      row.replace(row.find("%s"), 2, c.reply);
      expected += row;
    }
    // No failing reply may leave a package address or digest behind.
    EXPECT_FALSE(outcome.result) << "case " << i;
    EXPECT_EQ(outcome.traces, expected) << "case " << i;
    EXPECT_EQ(outcome.packageUrl, "") << "case " << i;
    EXPECT_EQ(outcome.packageMd5, "") << "case " << i;
  }
}

// Selection prefers the blockurl entry whose ver_range start equals the installed version, then
// one starting at the latest version; the start is the text before the first '-'. Versions compare
// byte by byte, so installed 1.10 is offered 1.9.
TEST_F(UpdateCheckTest, ChoosesThePackage) {
  struct Case {
    std::wstring version;
    std::string reply;
    bool result;
    std::string url;
    std::string md5;
    std::string minVersion;
  };
  const Case kCases[] = {
      // The latest version's entry.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"min_ver\":\"0.5\",\"blockurl\":[{\"url\":"
       "\"https://pkg/full.exe\",\"md5\":\"abc\",\"type\":1,\"ver_range\":\"2.0-2.0\"}]}}",
       true, "https://pkg/full.exe", "abc", "0.5"},
      // The installed version's entry wins, even later in the array.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"full\",\"md5\":\"f\","
       "\"ver_range\":\"2.0-2.0\"},{\"url\":\"delta\",\"md5\":\"d\",\"ver_range\":\"1.0-2.0\"}]}}",
       true, "delta", "d", ""},
      // Two entries with the same range start: the first counts.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"first\",\"md5\":"
       "\"1\",\"ver_range\":\"1.0-a\"},{\"url\":\"second\",\"md5\":\"2\",\"ver_range\":"
       "\"1.0-b\"}]}}",
       true, "first", "1", ""},
      // The range start ends at the first '-'.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"beta\",\"md5\":\"b\","
       "\"ver_range\":\"1.0-2.0-beta\"}]}}",
       true, "beta", "b", ""},
      {L"1.0-2.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"beta\",\"md5\":\"b\","
       "\"ver_range\":\"1.0-2.0-beta\"}]}}",
       false, "", "", ""},
      // Versions compare as bytes: 1.2.10 is below 1.2.9, and 1.9 above 1.10.
      {L"1.2.9", "{\"code\":0,\"data\":{\"version\":\"1.2.10\"}}", false, "", "", ""},
      {L"1.10",
       "{\"code\":0,\"data\":{\"version\":\"1.9\",\"blockurl\":[{\"url\":\"u\",\"md5\":\"m\","
       "\"ver_range\":\"1.9-\"}]}}",
       true, "u", "m", ""},
      // Installed "0": compared as "0" although "400" is sent.
      {L"0",
       "{\"code\":0,\"data\":{\"version\":\"3\",\"blockurl\":[{\"url\":\"from-zero\",\"md5\":"
       "\"z\",\"ver_range\":\"0-3\"},{\"url\":\"latest\",\"md5\":\"l\",\"ver_range\":\"3-3\"}]}}",
       true, "from-zero", "z", ""},
      // Numbers read as text; a null member reads as empty; the address keeps its UTF-8 bytes.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"https://h/\xC3\xBC"
       ".exe\",\"md5\":12345,\"type\":null,\"ver_range\":\"2.0-\"}]}}",
       true, "https://h/\xC3\xBC.exe", "12345", ""},
      // Comments are allowed in the reply.
      {L"1.0",
       "// build list\n{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"c\","
       "\"md5\":\"c5\",\"ver_range\":\"2.0-\"}]}}",
       true, "c", "c5", ""},
      // min_ver is stored although no package is chosen.
      {L"1.0",
       "{\"code\":0,\"data\":{\"version\":\"2.0\",\"min_ver\":\"1.5\",\"blockurl\":[{\"url\":"
       "\"x\",\"ver_range\":\"0.1-\"}]}}",
       false, "", "", "1.5"},
  };
  // Each case installs its reply and checks with its own installed version, keeping the default
  // product and channel.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    Reply(c.reply);
    Outcome outcome = Check(c.version);
    EXPECT_EQ(outcome.result, c.result) << "case " << i;
    EXPECT_EQ(outcome.packageUrl, c.url) << "case " << i;
    EXPECT_EQ(outcome.packageMd5, c.md5) << "case " << i;
    EXPECT_EQ(outcome.minVersion, c.minVersion) << "case " << i;
    if (c.result) {
      // A chosen package writes only the request line.
      EXPECT_EQ(std::count(outcome.traces.begin(), outcome.traces.end(), '\n'), 1)
          << "case " << i << ": " << outcome.traces;
    }
  }
}

// The query lists channel, product, ver and type in that order. Installed "0" is sent as "400"
// while "00" goes unchanged, so only the exact text "0" is replaced; ChoosesThePackage shows the
// comparison still uses "0".
TEST_F(UpdateCheckTest, RequestAddress) {
  struct Case {
    std::wstring version;
    std::wstring product;
    std::wstring channel;
    std::string query;
  };
  const Case kCases[] = {
      {L"1.0", L"prod", L"beta", "channel=beta&product=prod&ver=1.0&type=2"},
      {L"0", L"prod", L"beta", "channel=beta&product=prod&ver=400&type=2"},
      {L"00", L"prod", L"beta", "channel=beta&product=prod&ver=00&type=2"},
      // Product as UTF-8, percent-encoded; channel and version as they are.
      {L"1.0+b", L"My App \u00FC\u4E2D", L"ch%41~*",
       "channel=ch%41~*&product=My%20App%20%C3%BC%E4%B8%AD&ver=1.0+b&type=2"},
      {L"1", L"a/b&c=d", L"x", "channel=x&product=a%2Fb%26c%3Dd&ver=1&type=2"},
  };
  // Without an "update.ini" beside the program the test mode is 2.
  ASSERT_FALSE(test_support::FileExists(
      std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).parent_path() /
      "update.ini"));
  // A non-zero code fails the check only after the request is made, which is all these cases need,
  // since only the sent address is checked.
  Reply("{\"code\":5}");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    server_.ClearRequests();
    Outcome outcome = Check(c.version, c.product, c.channel);
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 1u) << "case " << i;
    EXPECT_EQ(log[0].target, std::string(kPath) + "?" + c.query) << "case " << i;
    // rfind at position 0 is a prefix test: the traces must begin with the request line carrying
    // this query.
    EXPECT_EQ(outcome.traces.rfind(ReqTrace(c.query), 0), 0u) << "case " << i << outcome.traces;
  }
}

// The whole address may have at most 511 characters. The product holds only 'p', so encoding keeps
// its length, and the address length is bare.size() plus product_length, the number the refusal
// line prints. At 512 or more nothing is sent and only that line is written.
TEST_F(UpdateCheckTest, OverlongAddressIsNotSent) {
  Reply("{\"code\":5}");
  // The address without the product: https://127.0.0.1:<port><path>?channel=c&product=&ver=1&type=2
  const std::string bare = RequestUrl("channel=c&product=&ver=1&type=2");
  struct Case {
    std::size_t product_length;
    bool sent;
  };
  const Case kCases[] = {
      {511 - bare.size(), true},   // exactly 511 characters
      {512 - bare.size(), false},  // one too many
      {2000, false},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    server_.ClearRequests();
    std::wstring product(c.product_length, L'p');
    Outcome outcome = Check(L"1", product, L"c");
    EXPECT_FALSE(outcome.result) << "case " << i;
    EXPECT_EQ(server_.Requests().size(), c.sent ? 1u : 0u) << "case " << i;
    if (!c.sent) {
      EXPECT_EQ(outcome.traces, "[TamsicUpdate]: GetFileHash Url Too Long " +
                                    std::to_string(bare.size() + c.product_length) + " \n")
          << "case " << i;
    }
  }
}

// A 500 and a 404 both fail the request. The server counts four requests, while the trace shows
// two request lines, each followed by the same error line, and then a last line judging what was
// received: nothing for 500, and for 404 the four bodies joined as "xxxx", which is not JSON.
TEST_F(UpdateCheckTest, FailedRequestsAreRetriedThenTheReplyIsJudged) {
  struct Case {
    int status;
    std::string body;
    std::string last_trace;
  };
  const Case kCases[] = {
      {500, "", "[TamsicUpdate]: GetFileHash Resp Empty \n"},
      // Bodies of failed attempts stay in the reply (four attempts' worth here).
      {404, "x", "[TamsicUpdate]: Prase Resp xxxx ERROR \n"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    Reply(c.body, c.status);
    server_.ClearRequests();
    Outcome outcome = Check();
    const std::string error = "[TamsicUpdate]: GetFileHash Error Ret 22 \n";
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.traces, ReqTrace() + error + ReqTrace() + error + c.last_trace)
        << "case " << i;
    EXPECT_EQ(server_.Requests().size(), 4u) << "case " << i;
  }
}

// With a CA bundle that does not match the server's certificate, no request reaches the server
// although a valid offer is set up, and the check reports an empty reply.
TEST_F(UpdateCheckTest, UntrustedServiceIsNotAsked) {
  set_loopback_build_settings("127.0.0.1:" + std::to_string(server_.port()),
                              server_.OtherCaBundle());
  Reply("{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"u\","
        "\"ver_range\":\"2.0-\"}]}}");
  Outcome outcome = Check();
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(outcome.traces.find("[TamsicUpdate]: GetFileHash Resp Empty \n"), std::string::npos);
}

// Runs in a copy of this program placed beside an "update.ini" (see TestModeComesFromIni).
TEST(UpdateCheckChild, AsksOnce) {
  // Runs only when TestModeComesFromIni passes the service address and CA in the environment, so a
  // plain run of the suite skips it. It has no fixture and sets up the HTTP library itself.
  const char* host = std::getenv("ZARN_CHILD_SERVICE");
  const char* ca = std::getenv("ZARN_CHILD_CA");
  if (host == nullptr || ca == nullptr) GTEST_SKIP() << "only run by TestModeComesFromIni";
  set_loopback_build_settings(host, ca);
  http_global_init();
  Updater updater(L"client.exe", L"beta", L"", L"prod", L"1.0", 1124, 77);
  EXPECT_FALSE(updater.GetFileHash());
  http_global_cleanup();
}

// update.ini is looked up beside the running program, so each case copies this binary into a fresh
// folder, writes the ini there and runs only AsksOnce in the copy. The cases show that section and
// key match without regard to case, blanks and quotes around the value are dropped, the value is
// read as a leading decimal, and a missing file or section leaves type 2.
TEST_F(UpdateCheckTest, TestModeComesFromIni) {
  Reply("{\"code\":5}");
  struct Case {
    std::string ini;  // empty: no file
    std::string type;
  };
  const Case kCases[] = {
      {"", "2"},
      {"[UPDATE]\nis_test=0\n", "0"},
      {"[update]\nIS_TEST = 7 \n", "7"},
      {"[UPDATE]\nis_test=\"3\"\n", "3"},
      {"[UPDATE]\nis_test=abc\n", "0"},
      {"[UPDATE]\nis_test=\n", "0"},
      {"[UPDATE]\nis_test=-4x\n", "-4"},
      {"[OTHER]\nis_test=0\n", "2"},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    test_support::TempDir dir;
    const std::string copy = dir.Join("update_check_child");
    std::filesystem::copy_file(self, copy);
    // The copy must be executable to run as a child.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    if (!c.ini.empty()) test_support::WriteFile(dir.Join("update.ini"), c.ini);
    server_.ClearRequests();
    // DEBUG_OUTPUT_FILE sends the child's traces into its own folder.
    test_support::ProcessResult r = test_support::RunProcess(
        {copy, "--gtest_filter=UpdateCheckChild.AsksOnce"},
        {"ZARN_CHILD_SERVICE=127.0.0.1:" + std::to_string(server_.port()),
         "ZARN_CHILD_CA=" + server_.CaBundle(), "DEBUG_OUTPUT_FILE=" + dir.Join("trace.txt")});
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "case " << i << ": " << r.out << r.err;
    auto log = server_.Requests();
    // The 200 reply with code 5 is judged without a retry, so each child makes exactly one
    // request, and its type shows the mode it read.
    ASSERT_EQ(log.size(), 1u) << "case " << i;
    EXPECT_EQ(log[0].target,
              std::string(kPath) + "?channel=beta&product=prod&ver=1.0&type=" + c.type)
        << "case " << i;
  }
}

}  // namespace
