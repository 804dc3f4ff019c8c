/*
 * Tests UpdaterApp's switch parsing and JoinCommandLine inside this process, and the built Update
 * program as a child process. Trace text goes to a file: in-process through
 * platform::SetDebugOutputFile, for the child through DEBUG_OUTPUT_FILE. TakeFile reads and
 * empties that file, so each case is compared only with its own trace. Named events for the child,
 * the event holder and this process are kept in one folder given by PLATFORM_EVENT_DIR.
 */
#include "updater_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "support/test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::ProcessResult;
using test_support::TempDir;

// Returns the text of |path| (empty when missing) and empties the file.
std::string TakeFile(const std::string& path) {
  // A missing file reads as empty; WriteFile then creates or truncates it for the next case.
  std::string text = test_support::FileExists(path) ? test_support::ReadFile(path) : std::string();
  test_support::WriteFile(path, "");
  return text;
}

// Captures the debugger output of this process in a file for the length of a test.
class DebugOutputCapture {
 public:
  DebugOutputCapture() { platform::SetDebugOutputFile(dir_.Join("out")); }
  // The destructor body runs before dir_ is destroyed, so the output file is switched away before
  // its folder is removed.
  ~DebugOutputCapture() { platform::SetDebugOutputFile(""); }
  std::string Take() { return TakeFile(dir_.Join("out")); }

 private:
  TempDir dir_;
};

TEST(ReadSwitchesTest, Table) {
  struct Case {
    const wchar_t* line;
    bool valid;
    const char* trace;
  };
  const char* kNoProduct = "TamsicUpdater: Product Name Empty \n";
  // Switch names match in any case, a version of "0" is valid, an unreadable number is traced as
  // 0, a missing hwnd as [0], and a quoted wide value is traced in UTF-8.
  const Case kCases[] = {
      {L"-channel:beta -prod:x -ver:1.0 -quitmsgid:1234 -hwnd:5678", true, ""},
      {L"-CHANNEL:beta -PROD:x -VER:1.0 -QUITMSGID:1234 -HWND:5678", true, ""},
      {L"-channel:beta -prod:x -ver:0 -quitmsgid:1 -hwnd:2", true, ""},
      {L"-channel:beta -ver:1 -quitmsgid:1 -hwnd:2", false, kNoProduct},
      {L"-channel:beta -prod: -ver:1 -quitmsgid:1 -hwnd:2", false, kNoProduct},
      {L"", false, kNoProduct},
      {L"-channel:beta -prod:x -ver:1.0 -quitmsgid:abc -hwnd:5678", false,
       "[Updater] Params Error: channel => [beta],version => [1.0],hwnd => [5678],quitmsgid => [0]"},
      {L"-prod:x -ver:1.0 -quitmsgid:1 -hwnd:2", false,
       "[Updater] Params Error: channel => [],version => [1.0],hwnd => [2],quitmsgid => [1]"},
      {L"-channel:c -prod:x -quitmsgid:1 -hwnd:2", false,
       "[Updater] Params Error: channel => [c],version => [],hwnd => [2],quitmsgid => [1]"},
      {L"-channel:c -prod:x -ver:1 -quitmsgid:-7 -hwnd:0", false,
       "[Updater] Params Error: channel => [c],version => [1],hwnd => [0],quitmsgid => [-7]"},
      {L"-channel:\"\u00FC b\" -prod:x -ver:1 -quitmsgid:3", false,
       "[Updater] Params Error: channel => [\xC3\xBC b],version => [1],hwnd => [0],quitmsgid => [3]"},
  };
  DebugOutputCapture output;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // A fresh UpdaterApp for each case keeps switches from carrying over.
    UpdaterApp app;
    EXPECT_EQ(app.ReadSwitches(kCases[i].line), kCases[i].valid) << "case " << i;
    EXPECT_EQ(output.Take(), kCases[i].trace) << "case " << i;
  }
}

TEST(ReadSwitchesTest, StoresEverySwitch) {
  DebugOutputCapture output;
  UpdaterApp app;
  ASSERT_TRUE(app.ReadSwitches(
      L"-exename:Client.exe -url:\"http://x/a b\" -channel:beta -prod:\"My App\" -ver:1.2 "
      L"-quitmsgid:1234 -hwnd:98765"));
  EXPECT_EQ(app.exeName, L"Client.exe");
  EXPECT_EQ(app.pageUrl, L"http://x/a b");
  EXPECT_EQ(app.channel, L"beta");
  EXPECT_EQ(app.product, L"My App");
  EXPECT_EQ(app.version, L"1.2");
  EXPECT_EQ(app.quitMessage, 1234);
  EXPECT_EQ(app.clientWindow, 98765u);
}

TEST(JoinCommandLineTest, QuotesValuesWithBlanks) {
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* line;
  };
  // A blank causes quoting after the first colon or equals sign when there is one, otherwise
  // around the whole argument; an empty list gives an empty line.
  const Case kCases[] = {
      {{}, L""},
      {{L"-prod:x", L"-ver:1"}, L"-prod:x -ver:1"},
      {{L"-prod:My App", L"-ver:1"}, L"-prod:\"My App\" -ver:1"},
      {{L"/Url=http://x/a b"}, L"/Url=\"http://x/a b\""},
      {{L"plain text"}, L"\"plain text\""},
      {{L"-flag with blank"}, L"\"-flag with blank\""},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(JoinCommandLine(kCases[i].args.data(), kCases[i].args.size()), kCases[i].line)
        << "case " << i;
  }
}

// Runs the real Update program with its events and debugger output in a temporary folder.
class UpdateProcessTest : public testing::Test {
 protected:
  std::vector<std::string> Env() {
    // These entries replace any inherited ones with the same names, so the child writes only into
    // this test's folder.
    return {"PLATFORM_EVENT_DIR=" + dir_.Join("events"), "DEBUG_OUTPUT_FILE=" + dir_.Join("out")};
  }
  ProcessResult RunUpdate(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_support::BinDir() + "/Update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::RunProcess(argv, Env(), std::chrono::seconds(20));
  }
  std::string TakeOutput() { return TakeFile(dir_.Join("out")); }
  TempDir dir_;
};

TEST_F(UpdateProcessTest, TracesBadSwitchesAndEndsWithZero) {
  struct Case {
    std::vector<std::string> args;
    const char* trace;
  };
  const Case kCases[] = {
      {{}, "TamsicUpdater: Product Name Empty \n"},
      // A value with blanks arrives whole from argv.
      {{"-prod:My App", "-channel:two words", "-ver:1", "-quitmsgid:abc", "-hwnd:5"},
       "[Updater] Params Error: channel => [two words],version => [1],hwnd => [5],quitmsgid => [0]"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // Bad switches still end the program with exit code 0 and nothing on standard output or error.
    ProcessResult result = RunUpdate(kCases[i].args);
    EXPECT_TRUE(result.exited) << "case " << i;
    EXPECT_EQ(result.exit_code, 0) << "case " << i;
    EXPECT_EQ(TakeOutput(), kCases[i].trace) << "case " << i;
    EXPECT_EQ(result.out + result.err, "") << "case " << i;
  }
}

TEST_F(UpdateProcessTest, SecondUpdaterEndsSilentlyWhileAnotherHoldsTheEvent) {
  ChildProcess holder({test_support::TestBinDir() + "/event_holder", "Global\\PENDRA_UPDATER_2018"},
                      Env());
  // Update is started only once the holder's event file exists, so it cannot run before the event
  // is taken.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return test_support::FileExists(dir_.Join("events/PENDRA_UPDATER_2018"));
  }));
  ProcessResult blocked = RunUpdate({});
  EXPECT_TRUE(blocked.exited);
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(TakeOutput(), "");
  EXPECT_TRUE(holder.Running());
  // The holder still has the event: a further holder sees it as taken.
  setenv("PLATFORM_EVENT_DIR", dir_.Join("events").c_str(), 1);
  platform::Error error = platform::Error::kOther;
  auto probe = platform::NamedEvent::Create("Global\\PENDRA_UPDATER_2018", false, &error);
  EXPECT_NE(probe, nullptr);
  // Create still returns an event, and the error reports that it already existed.
  EXPECT_EQ(error, platform::Error::kAlreadyExists);
  probe.reset();
  unsetenv("PLATFORM_EVENT_DIR");

  // After the holder is killed and reaped, the next Update runs through and traces the missing
  // product.
  holder.Kill(SIGKILL);
  holder.Wait();
  ProcessResult after = RunUpdate({});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(TakeOutput(), "TamsicUpdater: Product Name Empty \n");
}

}  // namespace
