/*
 * Runs a copied loopback updater against a local HTTPS server and compares the debugger trace it
 * writes to DEBUG_OUTPUT_FILE. Each test sets the server's reply for kPath and runs the program
 * with fixed arguments. It then checks the exit code, the output, the trace and the requests the
 * server saw. The server listens on the port taken from update_service_host, where the program
 * sends its request.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/test_support.h"
#include "transfer/build_settings.h"
#include "transfer/settings/loopback_build_settings.h"

namespace {

using test_support::HttpsServer;
using test_support::ProcessResult;
using test_support::Route;

constexpr char kPath[] = "/pendra-common-cloud/anon/autoBuild/get";

int LoopbackPort() {
  std::string host = update_service_host();
  return std::atoi(host.substr(host.rfind(':') + 1).c_str());
}

// Runs a copy of the loopback updater from its own folder (so that "update.ini" and the
// leftovers it looks at are the test's), with its events and debugger output there too.
class UpdateCheckEndToEndTest : public ::testing::Test {
 protected:
  UpdateCheckEndToEndTest()
      : server_(test_support::FixedPortOptions{LoopbackPort(), default_ca_bundle(),
                                               loopback_service_lock_path()}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // If the server got another port, the program would reach nothing and every trace would
    // differ.
    ASSERT_EQ(server_.port(), LoopbackPort());
    program_ = dir_.Join("Update");
    // The copy runs from the temp folder, so the update.ini beside it is the test's own.
    std::filesystem::copy_file(test_support::BinDir() + "/UpdateLoopback", program_);
  }

  void Reply(const std::string& body) {
    Route r;
    r.body = body;
    server_.SetRoute(kPath, r);
  }

  ProcessResult RunUpdate(const std::string& version = "1.0") {
    // Removing the old trace lets each run's file be compared alone.
    std::remove(dir_.Join("out").c_str());
    return test_support::RunProcess(
        {program_, "-channel:beta", "-prod:Demo App", "-ver:" + version, "-quitmsgid:1124",
         "-hwnd:77", "-exename:client.exe"},
        {"PLATFORM_EVENT_DIR=" + dir_.Join("events"), "DEBUG_OUTPUT_FILE=" + dir_.Join("out")},
        std::chrono::seconds(60));
  }

  // type is 2 by default; update.ini with is_test=0 turns it into 0.
  std::string ReqTrace(const std::string& type = "2") const {
    return "[TamsicUpdate]: GetFileHash Req https://127.0.0.1:" + std::to_string(LoopbackPort()) +
           kPath + "?channel=beta&product=Demo%20App&ver=1.0&type=" + type + "\n";
  }

  HttpsServer server_;
  test_support::TempDir dir_;
  std::string program_;
};

TEST_F(UpdateCheckEndToEndTest, FailedChecksEndSilently) {
  struct Case {
    std::string reply;
    std::string trace;  // after the request line
  };
  // Each reply is one the check rejects or finds needs no update; the second field is the trace
  // expected after the request line, empty when none is written.
  const Case kCases[] = {
      {"not json", "[TamsicUpdate]: Prase Resp not json ERROR \n"},
      {"{\"code\":\"0\"}", "[TamsicUpdate]: LOST Code Node {\"code\":\"0\"} ERROR \n"},
      {"{\"code\":7}", "[TamsicUpdate]: Code Status {\"code\":7} ERROR \n"},
      {"{\"code\":0,\"data\":{}}", ""},
      {"{\"code\":0,\"data\":{\"version\":\"0.9\"}}",
       "[TamsicUpdate]: No need update {\"code\":0,\"data\":{\"version\":\"0.9\"}} \n"},
      {"{\"code\":0,\"data\":{\"version\":\"2.0\",\"blockurl\":[{\"url\":\"u\","
       "\"ver_range\":\"1.5-2.0\"}]}}",
       ""},
  };
  // One server serves all cases, so it should see exactly one request per case.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    Reply(kCases[i].reply);
    ProcessResult r = RunUpdate();
    EXPECT_TRUE(r.exited) << "case " << i;
    EXPECT_EQ(r.exit_code, 0) << "case " << i;
    EXPECT_EQ(r.out + r.err, "") << "case " << i;
    EXPECT_EQ(test_support::ReadFile(dir_.Join("out")), ReqTrace() + kCases[i].trace)
        << "case " << i;
  }
  EXPECT_EQ(server_.Requests().size(), std::size(kCases));
}

TEST_F(UpdateCheckEndToEndTest, TestModeFromUpdateIniBesideTheProgram) {
  Reply("{\"code\":1}");
  test_support::WriteFile(dir_.Join("update.ini"), "[UPDATE]\nis_test=0\n");
  ProcessResult r = RunUpdate();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(test_support::ReadFile(dir_.Join("out")),
            ReqTrace("0") + "[TamsicUpdate]: Code Status {\"code\":1} ERROR \n");
}

TEST_F(UpdateCheckEndToEndTest, ChosenPackageEndsTheCheckWithoutFailureTrace) {
  // ver_range 1.0-2.0 covers the running 1.0, so a package is chosen and only the request line is
  // traced.
  Reply("{\"code\":0,\"data\":{\"version\":\"2.0\",\"min_ver\":\"1.1\",\"blockurl\":[{\"url\":"
        "\"https://127.0.0.1/pkg.exe\",\"md5\":\"0123\",\"type\":1,\"ver_range\":\"1.0-2.0\"}]}}");
  ProcessResult r = RunUpdate();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(test_support::ReadFile(dir_.Join("out")), ReqTrace());
  ASSERT_EQ(server_.Requests().size(), 1u);
}

TEST_F(UpdateCheckEndToEndTest, ServiceWithUnknownCertificateIsNotAsked) {
  // The service's certificate comes from an authority the program does not trust.
  test_support::WriteFile(default_ca_bundle(), test_support::ReadFile(server_.OtherCaBundle()));
  Reply("{\"code\":0}");
  ProcessResult r = RunUpdate();
  EXPECT_EQ(r.exit_code, 0);
  const std::string error = "[TamsicUpdate]: GetFileHash Error Ret 22 \n";
  EXPECT_EQ(test_support::ReadFile(dir_.Join("out")),
            ReqTrace() + error + ReqTrace() + error + "[TamsicUpdate]: GetFileHash Resp Empty \n");
  // No request reaches the server's routes, because no handshake completes.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
