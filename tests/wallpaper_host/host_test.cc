// The host as a real process, driven by the brisova_send tool as a client would drive it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/message_pipe.h"
#include "platform/named_event.h"
#include "support/test_support.h"

namespace {

using test_support::FileExists;
using test_support::ReadFile;
using test_support::WaitUntil;
using test_support::WriteFile;

// The tests open these events by name to see whether the host has created or removed them.
constexpr char kInstanceEvent[] = "Global\\BFE8F0FE08D24B38BEC88BF26F9FA0EF";
constexpr char kStopEvent[] = "Global\\4B9549C1EF1249CD8CE1119237817D9C";

// Splits on newlines; a trailing newline does not produce an empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A copy of Brisova in a folder of its own (its config.ini and logs live beside it), with its
// own event and pipe folders, so tests neither meet each other nor a host the user runs.
class HostTest : public ::testing::Test {
 protected:
  // The executable is copied into the per-test folder because the host keeps config.ini and its
  // logs beside itself.
  void SetUp() override {
    exe_ = temp_.Join("Brisova");
    std::filesystem::copy_file(test_support::BinDir() + "/Brisova", exe_);
    mkdir(temp_.Join("events").c_str(), 0700);
    env_ = {"PLATFORM_EVENT_DIR=" + temp_.Join("events"),
            "PLATFORM_PIPE_DIR=" + temp_.Join("pipes"),
            "OMBRISK_LOG=" + temp_.Join("engine.log"),
            "DEBUG_OUTPUT_FILE=" + temp_.Join("debug.txt")};
    // The test process gets the same folders as the children, so its own NamedEvent::Open calls
    // and the pipe file check look where the host works.
    setenv("PLATFORM_EVENT_DIR", temp_.Join("events").c_str(), 1);
    setenv("PLATFORM_PIPE_DIR", temp_.Join("pipes").c_str(), 1);
    wallpaper_ = temp_.Join("wall.mp4");
    WriteFile(wallpaper_, "video");
  }
  // Quits a host a failed test left running; a host that already ended is just released.
  void TearDown() override {
    if (host_ && host_->Running()) Send({"quit"});
    host_.reset();
    unsetenv("PLATFORM_EVENT_DIR");
    unsetenv("PLATFORM_PIPE_DIR");
  }

  // The file the host's pipe appears as inside the per-test pipe folder; its existence is taken as
  // the pipe being served.
  std::string PipeFile() { return temp_.Join("pipes/Brisovaipc"); }

  // Starts the host and waits until it serves its pipe and waits on its stop event (which it
  // creates after the pipe and the restore), or has ended.
  void StartHost() {
    host_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{exe_}, env_);
    // The wait also ends when the host has exited, so a crash at start-up fails the assertion
    // below at once rather than running into the timeout.
    ASSERT_TRUE(WaitUntil([&] {
      platform::Error error;
      return (FileExists(PipeFile()) && platform::NamedEvent::Open(kStopEvent, &error)) ||
             !host_->Running();
    }));
    ASSERT_TRUE(host_->Running());
  }

  // Runs brisova_send with the test's environment, so it finds this test's host and no other.
  test_support::ProcessResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::BinDir() + "/brisova_send");
    return test_support::RunProcess(args, env_);
  }

  // Quits the host through its stop event, checks that it ended with 0 and returns what it did.
  test_support::ProcessResult QuitHost() {
    auto quit = Send({"quit"});
    EXPECT_EQ(quit.exit_code, 0) << quit.err;
    auto result = host_->Wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
    return result;
  }

  // Empty when the engine never ran, so callers can search it without checking for the file.
  std::string EngineLog() { return FileExists(temp_.Join("engine.log")) ? ReadFile(temp_.Join("engine.log")) : ""; }
  std::string HostLog() { return ReadFile(temp_.Join("Brisova_log01.txt")); }
  std::string DebugOutput() { return ReadFile(temp_.Join("debug.txt")); }

  test_support::TempDir temp_;
  std::string exe_;
  std::string wallpaper_;
  std::vector<std::string> env_;
  std::unique_ptr<test_support::ChildProcess> host_;
};

TEST_F(HostTest, ASecondHostEndsAtOnceAndTheFirstKeepsServing) {
  StartHost();
  // Runs to completion, so the second host has already ended by the time the first is checked.
  auto second = test_support::RunProcess({exe_}, env_);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(host_->Running());
  auto reply = Send({"start", wallpaper_});
  EXPECT_EQ(reply.out, "reply type=101 result=0\n") << reply.err;
  // The second host never reached the engine.
  EXPECT_EQ(Lines(EngineLog()).front(), "[Ombrisk] construct");
  auto log = EngineLog();
  // find equal to rfind means the word appears exactly once, so only one engine was constructed.
  EXPECT_EQ(log.find("construct"), log.rfind("construct"));
  QuitHost();
}

TEST_F(HostTest, AStartCommandIsAnsweredWithTheEnginesResult) {
  StartHost();
  struct Case {
    std::string path;
    std::string reply;
  };
  const Case kCases[] = {
      {wallpaper_, "reply type=101 result=0\n"},
      {temp_.Join("missing.mp4"), "reply type=101 result=2\n"},
      {temp_.path(), "reply type=101 result=21\n"},
  };
  for (const Case& c : kCases) {
    auto reply = Send({"start", c.path});
    EXPECT_EQ(reply.exit_code, 0) << c.path << reply.err;
    EXPECT_EQ(reply.out, c.reply) << c.path;
    // Pulls the number out of the reply; "reply type=101 result=21\n" gives "21" after pop_back
    // drops the newline.
    std::string result = c.reply.substr(c.reply.find("result=") + 7);
    result.pop_back();
    EXPECT_TRUE(Contains(EngineLog(), "start type=0 volume=50 quality=100 result=" + result +
                                          " path=" + c.path + "\n"))
        << c.path;
    // The host log may be written after the reply is sent, so it is polled instead of read once.
    EXPECT_TRUE(WaitUntil([&] {
      return Contains(HostLog(),
                      "[INFO] (main.cc:13): StartWallpaer ret=" + result + ",path=" + c.path + "\n");
    })) << c.path;
  }
  // An empty payload reaches the engine as an empty path, and its result is sent back.
  auto empty = Send({"send", "1", "--reply"});
  // A type-1 record with no payload, sent with a reply pipe, still reaches the engine and its
  // result comes back.
  EXPECT_EQ(empty.out, "reply type=101 result=22\n") << empty.err;
  EXPECT_TRUE(Contains(EngineLog(), "result=22 path=\n"));
  QuitHost();
}

TEST_F(HostTest, APayloadWithANulStartsThePathBeforeItAndTracesAllOfIt) {
  StartHost();
  std::string hex;
  // Hex-encodes the path followed by a NUL and "junk" (five bytes counted explicitly so the NUL is
  // kept); '/' becomes "2f".
  for (unsigned char c : wallpaper_ + std::string("\0junk", 5)) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  auto reply = Send({"send", "1", "--hex", hex, "--reply"});
  EXPECT_EQ(reply.out, "reply type=101 result=0\n") << reply.err;
  EXPECT_TRUE(Contains(EngineLog(), "result=0 path=" + wallpaper_ + "\n"));
  // The echo on standard error carries the payload as received; the file log and the debugger
  // output take the line as C text, which ends at the NUL.
  auto host = QuitHost();
  EXPECT_TRUE(Contains(host.err, "(main.cc:13): StartWallpaer ret=0,path=" + wallpaper_ +
                                     std::string("\0junk\n", 6)));
  EXPECT_TRUE(Contains(HostLog(), "(main.cc:13): StartWallpaer ret=0,path=" + wallpaper_));
}

TEST_F(HostTest, AStartWithoutSenderPipeIsCarriedOutAndNotAnswered) {
  StartHost();
  // Without --reply the record carries no sender pipe, so the host has nowhere to answer.
  auto sent = Send({"send", "1", "--text", wallpaper_});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(WaitUntil([&] { return Contains(EngineLog(), "path=" + wallpaper_); }));
  ASSERT_TRUE(WaitUntil([&] { return Contains(HostLog(), "(main.cc:13)"); }));
  QuitHost();
  // No error on the debugger output shows the host did not try to answer a record with no sender
  // pipe.
  EXPECT_FALSE(Contains(DebugOutput(), "[ERROR]"));
}

TEST_F(HostTest, StopIsNotAnsweredAndALaterStartWorks) {
  StartHost();
  ASSERT_EQ(Send({"start", wallpaper_}).out, "reply type=101 result=0\n");
  // Type 2 with a 300 ms wait; exit code 3 means the tool got no reply in time.
  auto stop = Send({"send", "2", "--reply", "--timeout", "300"});
  EXPECT_EQ(stop.exit_code, 3) << stop.out;
  EXPECT_TRUE(Contains(EngineLog(), "stop result=0\n"));
  EXPECT_EQ(Send({"start", wallpaper_}).out, "reply type=101 result=0\n");
  auto log = EngineLog();
  // Two different positions prove the second start reached the engine as well.
  EXPECT_NE(log.rfind("start type=0"), log.find("start type=0"));
  QuitHost();
}

TEST_F(HostTest, ResultRecordsAndUnknownTypesAreIgnored) {
  StartHost();
  // 101 is the reply type itself; the others, including both extremes, have no handler.
  const char* kTypes[] = {"101", "0", "3", "-1", "2147483647"};
  for (const char* type : kTypes) {
    auto sent = Send({"send", type, "--text", wallpaper_, "--value", "7", "--reply",
                      "--timeout", "200"});
    EXPECT_EQ(sent.exit_code, 3) << type << sent.out;
  }
  // A start afterwards proves the host went through them all; the engine saw none of them.
  EXPECT_EQ(Send({"start", wallpaper_}).out, "reply type=101 result=0\n");
  auto lines = Lines(EngineLog());
  // Four lines: the construct line, the two auto-pause settings and the single final start, so
  // none of the ignored records added an engine call.
  ASSERT_EQ(lines.size(), 4u) << EngineLog();
  EXPECT_EQ(lines[1], "[Ombrisk] full-screen auto-pause=1");
  EXPECT_EQ(lines[2], "[Ombrisk] maximize auto-pause=1");
  QuitHost();
}

TEST_F(HostTest, TheStopEventEndsTheHostCleanly) {
  StartHost();
  ASSERT_EQ(Send({"start", wallpaper_}).out, "reply type=101 result=0\n");
  QuitHost();
  auto lines = Lines(EngineLog());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[Ombrisk] stop result=0");
  EXPECT_EQ(lines.back(), "[Ombrisk] destroy");
  EXPECT_TRUE(Contains(HostLog(), "Log finished."));
  // A clean end removes the pipe file and both named events.
  EXPECT_FALSE(FileExists(PipeFile()));
  platform::Error error = platform::Error::kOk;
  EXPECT_EQ(platform::NamedEvent::Open(kInstanceEvent, &error), nullptr);
  EXPECT_EQ(error, platform::Error::kFileNotFound);
  EXPECT_EQ(platform::NamedEvent::Open(kStopEvent, &error), nullptr);
  // Exit code 2 is what the tool reports once no host is there.
  EXPECT_EQ(Send({"stop"}).exit_code, 2);
  EXPECT_EQ(Send({"quit"}).exit_code, 2);
}

TEST_F(HostTest, CommandsDuringShutdownNeverReachTheDestroyedEngine) {
  StartHost();
  std::vector<std::unique_ptr<test_support::ChildProcess>> senders;
  // Each call starts six senders that wait up to 3 s for their reply without being waited on here.
  auto launch = [&] {
    for (int i = 0; i < 6; ++i) {
      senders.push_back(std::make_unique<test_support::ChildProcess>(
          std::vector<std::string>{test_support::BinDir() + "/brisova_send", "start", wallpaper_,
                                   "--timeout", "3000"},
          env_));
    }
  };
  // Three waves: before any start has been logged, after the engine has seen one, and after the
  // host has quit.
  launch();
  ASSERT_TRUE(WaitUntil([&] { return Contains(EngineLog(), "start type=0"); }));
  launch();
  QuitHost();
  launch();
  for (auto& sender : senders) {
    auto result = sender->Wait();
    EXPECT_TRUE(result.exited);
    // Answered, not answered because shutdown had begun, or no host any more.
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 2 || result.exit_code == 3)
        << result.exit_code << result.err;
  }
  auto lines = Lines(EngineLog());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "[Ombrisk] destroy");
  // rfind with position 0 tests a prefix; stop then destroy as the last two lines means no start
  // reached the engine after it was destroyed.
  EXPECT_EQ(lines[lines.size() - 2].rfind("[Ombrisk] stop result=", 0), 0u) << EngineLog();
}

TEST_F(HostTest, QuitRightAfterStartReachesAHostStillStarting) {
  // With a saved wallpaper the host restores it during start-up.
  WriteFile(temp_.Join("config.ini"), "[APP]\nCurWallpaper=" + wallpaper_ + "\n");
  host_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{exe_}, env_);
  // Waits only for the pipe, not the stop event, so the quit can arrive while the host is still
  // restoring.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(PipeFile()) || !host_->Running(); }));
  QuitHost();
  EXPECT_EQ(Lines(EngineLog()).back(), "[Ombrisk] destroy");
}

TEST_F(HostTest, AStopEventAlreadySignalledEndsTheHostAfterStartUp) {
  platform::Error error = platform::Error::kOk;
  // Created already signalled, as the test name says, before the host starts, so the host finds it
  // set once start-up is done.
  auto stop = platform::NamedEvent::Create(kStopEvent, true, &error);
  ASSERT_NE(stop, nullptr);
  // Not waited with WaitUntil: the host must end by itself, and RunProcess returns when it has.
  auto result = test_support::RunProcess({exe_}, env_);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  auto lines = Lines(EngineLog());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "[Ombrisk] destroy");
  EXPECT_FALSE(FileExists(PipeFile()));
}

TEST_F(HostTest, RestoresTheWallpaperNamedInConfigIni) {
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    bool started;
  };
  // Section and key are matched regardless of case and with blanks trimmed; an empty value, a
  // missing key, another section or no file must not start anything.
  const Case kCases[] = {
      {"value", "[APP]\nCurWallpaper=" + wallpaper_ + "\n", true},
      {"value, other case and blanks", "[app]\n  curwallpaper = " + wallpaper_ + "  \n", true},
      {"empty value", "[APP]\nCurWallpaper=\n", false},
      {"missing key", "[APP]\nOther=1\n", false},
      {"other section", "[MISC]\nCurWallpaper=" + wallpaper_ + "\n", false},
      {"no file", "", false},
  };
  for (const Case& c : kCases) {
    // Each case removes the previous case's config and logs so its checks see only its own host.
    std::filesystem::remove(temp_.Join("config.ini"));
    std::filesystem::remove(temp_.Join("engine.log"));
    std::filesystem::remove(temp_.Join("Brisova_log01.txt"));
    if (!c.config.empty()) WriteFile(temp_.Join("config.ini"), c.config);
    StartHost();
    QuitHost();
    auto engine = EngineLog();
    EXPECT_EQ(Contains(engine, "start type=0 volume=50 quality=100 result=0 path=" + wallpaper_),
              c.started)
        << c.name << "\n" << engine;
    EXPECT_EQ(Contains(HostLog(), "[INFO] (main.cc:46): StartWallpaer ret=0,path=" + wallpaper_ +
                                      "\n"),
              c.started)
        << c.name;
    if (!c.started) {
      // Without a restore, the host log must not contain the restore's entry at all, under any
      // result.
      EXPECT_FALSE(Contains(HostLog(), "main.cc:46")) << c.name;
    }
  }
}

}  // namespace
