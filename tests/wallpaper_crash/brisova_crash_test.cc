// The crash handling of the real Brisova program: a fault on its main thread (blocked in the
// stop-event wait inside the guarded body) or on one of its other threads leaves one dump beside
// the executable and ends the process as the host's entry promises. The fault is a real signal
// delivered to the chosen thread from outside, so the program needs no crash switch of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "minidump_reader.h"
#include "support/test_support.h"

namespace {

using test_support::FileExists;
using test_support::ReadFile;
using test_support::WaitUntil;

constexpr char kSubThreadText[] = "Create a dump file sine an exception occurred in sub-thread.\n";
constexpr char kMainThreadText[] = "Create a dump file sine an exception occurred in main-thread.\n";
constexpr char kLogFooter[] = "Log finished.\r\n";

class BrisovaCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = temp_.Join("Brisova");
    std::filesystem::copy_file(test_support::BinDir() + "/Brisova", exe_);
    mkdir(temp_.Join("events").c_str(), 0700);
    env_ = {"PLATFORM_EVENT_DIR=" + temp_.Join("events"),
            "PLATFORM_PIPE_DIR=" + temp_.Join("pipes"),
            "OMBRISK_LOG=" + temp_.Join("engine.log"),
            "DEBUG_OUTPUT_FILE=" + temp_.Join("debug.txt")};
    // The guard abandons the host's body at the fault without running its destructors, so what
    // the body had allocated is never freed: a leak checker would turn the exit code 0 into 1.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
  }

  // Starts the host and waits until it serves its pipe, so its threads are all up.
  void StartHost() {
    host_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{exe_}, env_);
    ASSERT_TRUE(WaitUntil([&] {
      return FileExists(temp_.Join("pipes/Brisovaipc")) || !host_->Running();
    }));
    ASSERT_TRUE(host_->Running());
  }

  // A thread of the host other than the main thread that takes SIGSEGV (a sanitizer runtime's
  // own thread blocks it).
  int OtherThread() {
    const std::string task = "/proc/" + std::to_string(host_->pid()) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
      int tid = std::stoi(entry.path().filename().string());
      if (tid == host_->pid()) continue;
      std::string status = ReadFile(entry.path().string() + "/status");
      auto at = status.find("SigBlk:");
      if (at == std::string::npos) continue;
      unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
      if ((blocked & (1ULL << (SIGSEGV - 1))) == 0) return tid;
    }
    return 0;
  }

  void Fault(int tid, int signal) {
    ASSERT_EQ(0, syscall(SYS_tgkill, host_->pid(), tid, signal));
  }

  std::vector<std::string> Dumps() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") names.push_back(name);
    }
    return names;
  }

  crash_test::Minidump ReadDump(const std::string& name) {
    crash_test::Minidump dump;
    std::string error;
    EXPECT_TRUE(crash_test::ParseMinidump(ReadFile(temp_.Join(name)), &dump, &error)) << error;
    return dump;
  }

  std::string HostLog() { return ReadFile(temp_.Join("Brisova_log01.txt")); }
  std::string DebugOutput() {
    return FileExists(temp_.Join("debug.txt")) ? ReadFile(temp_.Join("debug.txt")) : "";
  }

  test_support::TempDir temp_;
  std::string exe_;
  std::vector<std::string> env_;
  std::unique_ptr<test_support::ChildProcess> host_;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(BrisovaCrashTest, FaultOnTheMainThreadReturnsZeroWithOneDumpAndTheLogFooter) {
  for (int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signal);
    StartHost();
    Fault(host_->pid(), signal);
    test_support::ProcessResult result = host_->Wait();
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(0, result.exit_code);

    std::vector<std::string> dumps = Dumps();
    ASSERT_EQ(1u, dumps.size());
    std::regex name("Brisova\\.exe_" + std::to_string(host_->pid()) +
                    "_\\d{8}\\.\\d{2}\\.\\d{2}\\.\\d{2}\\.\\d{4}\\.dmp");
    EXPECT_TRUE(std::regex_match(dumps[0], name)) << dumps[0];
    EXPECT_NE(std::string::npos, DebugOutput().find(kMainThreadText)) << DebugOutput();
    EXPECT_EQ(std::string::npos, DebugOutput().find(kSubThreadText));
    EXPECT_TRUE(EndsWith(HostLog(), kLogFooter)) << HostLog();

    crash_test::Minidump dump = ReadDump(dumps[0]);
    ASSERT_TRUE(dump.has_exception);
    EXPECT_EQ(static_cast<std::uint32_t>(signal), dump.exception_code);
    EXPECT_EQ(static_cast<std::uint32_t>(host_->pid()), dump.exception_thread);
    bool has_host = false;
    for (const auto& m : dump.modules) has_host |= m.name == exe_ && !m.build_id.empty();
    EXPECT_TRUE(has_host);

    std::filesystem::remove(temp_.Join(dumps[0]));
    std::filesystem::remove(temp_.Join("debug.txt"));
  }
}

TEST_F(BrisovaCrashTest, FaultOnAnotherThreadEndsTheProcessBySignalWithOneDump) {
  StartHost();
  int tid = OtherThread();
  ASSERT_NE(0, tid);
  Fault(tid, SIGSEGV);
  test_support::ProcessResult result = host_->Wait();
  EXPECT_FALSE(result.exited) << "exit code " << result.exit_code;
  EXPECT_EQ(SIGSEGV, result.signal);

  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(1u, dumps.size());
  EXPECT_NE(std::string::npos, DebugOutput().find(kSubThreadText)) << DebugOutput();
  EXPECT_EQ(std::string::npos, DebugOutput().find(kMainThreadText));
  EXPECT_FALSE(EndsWith(HostLog(), kLogFooter));

  crash_test::Minidump dump = ReadDump(dumps[0]);
  ASSERT_TRUE(dump.has_exception);
  EXPECT_EQ(static_cast<std::uint32_t>(SIGSEGV), dump.exception_code);
  EXPECT_EQ(static_cast<std::uint32_t>(tid), dump.exception_thread);
  EXPECT_GE(dump.threads.size(), 2u);
}

}  // namespace
