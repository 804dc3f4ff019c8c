// Crashes a real child process (the crasher) in each way the host can crash and reads back what
// it left: the dump file, the debugger output, how the process ended, and the footer that only
// the normal exit path writes.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "minidump_reader.h"
#include "support/test_support.h"

namespace {

using test_support::ProcessResult;
using test_support::TempDir;

constexpr char kSubThreadText[] = "Create a dump file sine an exception occurred in sub-thread.\n";
constexpr char kMainThreadText[] = "Create a dump file sine an exception occurred in main-thread.\n";
constexpr std::uint64_t kStackMarker = 0x5a4b3c2d1e0f9a8bULL;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CrashRun {
  ProcessResult result;
  int pid = 0;
  std::string exe;                 // the crasher's path in its folder
  std::vector<std::string> dumps;  // names of the .dmp files in that folder
  std::string debug_output;
  std::string footer;
  std::vector<std::uint32_t> fault_tids;
  std::size_t thread_count = 0;  // threads of the crasher just before its fault
  std::string DumpPath(std::size_t i) const {
    return std::filesystem::path(exe).parent_path().string() + "/" + dumps.at(i);
  }
};

// Runs the crasher from its own folder (the dump goes beside the executable). With
// |writable_folder| false, the folder is made one the crasher may not create files in.
class CrasherFixture : public ::testing::Test {
 protected:
  CrashRun Run(const std::string& mode, bool writable_folder = true,
               const std::string& sub_folder = "") {
    CrashRun run;
    const std::string folder = sub_folder.empty() ? folder_.path() : folder_.Join(sub_folder);
    std::filesystem::create_directories(folder);
    run.exe = folder + "/crasher";
    if (!std::filesystem::exists(run.exe)) {
      std::filesystem::copy_file(test_support::TestBinDir() + "/wallpaper_crash_crasher", run.exe);
    }
    chmod(run.exe.c_str(), 0755);
    chmod(folder_.path().c_str(), 0755);
    chmod(outputs_.path().c_str(), 0777);
    std::vector<std::string> argv = {run.exe, mode};
    if (!writable_folder) {
      if (geteuid() == 0) {
        argv.push_back("--drop-to-nobody");  // root may write anywhere; nobody may not write here
      } else {
        chmod(folder_.path().c_str(), 0555);
      }
    }
    const std::string debug_file = outputs_.Join("debug_output.txt");
    const std::string footer_file = outputs_.Join("footer.txt");
    std::filesystem::remove(debug_file);
    std::filesystem::remove(footer_file);
    {
      test_support::ChildProcess child(
          argv, {"DEBUG_OUTPUT_FILE=" + debug_file, "CRASHER_FOOTER_FILE=" + footer_file});
      run.pid = child.pid();
      run.result = child.Wait(std::chrono::seconds(60));
    }
    chmod(folder_.path().c_str(), 0755);
    // Every dump anywhere below the test folder counts, so one written to a wrong folder shows.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") {
        run.dumps.push_back(entry.path().parent_path() == std::filesystem::path(folder)
                                ? name
                                : entry.path().string());
      }
    }
    if (test_support::FileExists(debug_file)) run.debug_output = test_support::ReadFile(debug_file);
    if (test_support::FileExists(footer_file)) run.footer = test_support::ReadFile(footer_file);
    std::smatch match;
    std::string out = run.result.out;
    std::regex tid_line("fault-tid=(\\d+) threads=(\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), tid_line);
         it != std::sregex_iterator(); ++it) {
      run.fault_tids.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
      run.thread_count = std::max<std::size_t>(run.thread_count, std::stoul((*it)[2]));
    }
    return run;
  }

  static crash_test::Minidump Parse(const CrashRun& run) {
    crash_test::Minidump dump;
    std::string error;
    EXPECT_TRUE(crash_test::ParseMinidump(test_support::ReadFile(run.DumpPath(0)), &dump, &error))
        << error;
    return dump;
  }

  TempDir folder_;
  TempDir outputs_;
};

void ExpectDumpName(const CrashRun& run) {
  ASSERT_EQ(1u, run.dumps.size());
  std::regex pattern("Brisova\\.exe_" + std::to_string(run.pid) +
                     "_(\\d{4})(\\d{2})(\\d{2})\\.(\\d{2})\\.(\\d{2})\\.(\\d{2})\\.(\\d{4})\\.dmp");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.dumps[0], m, pattern)) << run.dumps[0];
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_GE(std::stoi(m[3]), 1);
  EXPECT_LE(std::stoi(m[3]), 31);
  EXPECT_LE(std::stoi(m[4]), 23);
  EXPECT_LE(std::stoi(m[7]), 999);  // milliseconds, in four digits
}

// A fault on another thread than the guarded main body: the sub-thread text, one dump, and the
// process ends by the fault's signal without the normal exit path.
TEST_F(CrasherFixture, FaultOnWorkerThreadEndsByTheSignalWithOneDump) {
  struct Case {
    const char* mode;
    int signal;
  };
  const Case kCases[] = {
      {"worker-segv", SIGSEGV}, {"worker-bus", SIGBUS},   {"worker-fpe", SIGFPE},
      {"worker-ill", SIGILL},   {"worker-abort", SIGABRT}, {"worker-overflow", SIGSEGV},
      {"worker-throw", SIGABRT},  // an uncaught exception reaches the terminate handler
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    CrashRun run = Run(c.mode);
    EXPECT_FALSE(run.result.exited) << "exit code " << run.result.exit_code;
    EXPECT_EQ(c.signal, run.result.signal);
    ExpectDumpName(run);
    EXPECT_EQ(1, Count(run.debug_output, kSubThreadText)) << run.debug_output;
    EXPECT_EQ(0, Count(run.debug_output, kMainThreadText));
    EXPECT_EQ("", run.footer);
    if (run.dumps.size() != 1) continue;
    crash_test::Minidump dump = Parse(run);
    ASSERT_TRUE(dump.has_exception);
    EXPECT_EQ(static_cast<std::uint32_t>(c.signal), dump.exception_code);
    ASSERT_EQ(1u, run.fault_tids.size());
    EXPECT_EQ(run.fault_tids[0], dump.exception_thread);
    EXPECT_EQ(run.thread_count, dump.threads.size());  // the main thread and the worker
    EXPECT_GE(dump.threads.size(), 2u);
    for (const auto& name : run.dumps) std::filesystem::remove(folder_.Join(name));
  }
}

// A fault inside the guarded main body: one dump, then the main-thread text, and the entry
// returns 0 through the normal exit path (the footer is written).
TEST_F(CrasherFixture, FaultInGuardedMainBodyReturnsZeroAfterOneDump) {
  struct Case {
    const char* mode;
    int code;
  };
  const Case kCases[] = {
      {"main-segv", SIGSEGV}, {"main-fpe", SIGFPE}, {"main-abort", SIGABRT},
      {"main-overflow", SIGSEGV},  // handled on the main thread's alternate stack
      {"main-throw", SIGABRT},  // an exception that leaves the body is caught by the guard
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    CrashRun run = Run(c.mode);
    EXPECT_TRUE(run.result.exited) << "signal " << run.result.signal;
    EXPECT_EQ(0, run.result.exit_code);
    ExpectDumpName(run);
    EXPECT_EQ(kMainThreadText, run.debug_output);
    EXPECT_EQ("footer\n", run.footer);
    if (run.dumps.size() == 1) {
      crash_test::Minidump dump = Parse(run);
      EXPECT_EQ(static_cast<std::uint32_t>(c.code), dump.exception_code);
      EXPECT_EQ(static_cast<std::uint32_t>(run.pid), dump.exception_thread);
    }
    for (const auto& name : run.dumps) std::filesystem::remove(folder_.Join(name));
  }
}

TEST_F(CrasherFixture, NoFaultLeavesNoDumpAndReturnsTheBodysResult) {
  CrashRun run = Run("no-fault");
  EXPECT_TRUE(run.result.exited);
  EXPECT_EQ(7, run.result.exit_code);
  EXPECT_TRUE(run.dumps.empty());
  EXPECT_EQ("", run.debug_output);
  EXPECT_EQ("footer\n", run.footer);
}

// Two threads fault at the same moment: one of them writes the dump, the other passes its fault
// on, and the process still leaves exactly one complete dump.
TEST_F(CrasherFixture, TwoThreadsFaultingAtOnceLeaveExactlyOneDump) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CrashRun run = Run("two-threads");
    EXPECT_FALSE(run.result.exited);
    EXPECT_EQ(SIGSEGV, run.result.signal);
    ExpectDumpName(run);
    EXPECT_GE(Count(run.debug_output, kSubThreadText), 1);
    if (run.dumps.size() == 1) {
      crash_test::Minidump dump = Parse(run);
      EXPECT_EQ(run.thread_count, dump.threads.size());
      EXPECT_GE(dump.threads.size(), 3u);
      ASSERT_FALSE(run.fault_tids.empty());
      bool known = false;
      for (auto tid : run.fault_tids) known |= tid == dump.exception_thread;
      EXPECT_TRUE(known) << dump.exception_thread;
      EXPECT_FALSE(dump.linux_maps.empty());  // the last stream is there: the dump is whole
    }
    for (const auto& name : run.dumps) std::filesystem::remove(folder_.Join(name));
  }
}

// After the one dump, a later fault is passed on to the default handling: no second dump, and the
// process ends by the signal instead of returning.
TEST_F(CrasherFixture, LaterFaultAfterTheDumpGetsTheDefaultHandling) {
  CrashRun run = Run("second-fault");
  EXPECT_FALSE(run.result.exited);
  EXPECT_EQ(SIGSEGV, run.result.signal);
  ExpectDumpName(run);
  EXPECT_EQ(std::string(kMainThreadText) + kSubThreadText, run.debug_output);
  EXPECT_EQ("", run.footer);
}

// Dump names are limited to 260 characters: when the executable's folder makes the name longer,
// or the executable's path itself is longer, no dump is written (never one under a cut name or in
// another folder), and the process ends as after a dump.
TEST_F(CrasherFixture, NameLongerThanTheLimitGivesNoDump) {
  struct Case {
    std::size_t path_length;  // of the executable
    bool dump;
  };
  // The dump name is the folder plus "Brisova.exe_<pid>_<22 characters>.dmp" (44 to 46 with the
  // pids of this machine); "crasher" is 7 characters after the folder.
  const Case kCases[] = {{180, true}, {236, false}, {259, false}, {300, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path_length);
    // A short folder, then one long one: a path cut at 260 characters would end in the short one,
    // where a dump name would fit.
    std::size_t base = folder_.path().size() + 1;
    std::string sub = std::string(30, 'd') + "/";
    ASSERT_LT(base + sub.size() + 8, c.path_length);
    sub += std::string(c.path_length - base - sub.size() - 8, 'e');  // "/crasher" ends the path
    CrashRun run = Run("worker-segv", true, sub);
    ASSERT_EQ(c.path_length, run.exe.size());
    EXPECT_EQ(SIGSEGV, run.result.signal);
    EXPECT_EQ(kSubThreadText, run.debug_output);
    EXPECT_EQ(c.dump ? 1u : 0u, run.dumps.size());
    std::filesystem::remove_all(folder_.Join(sub.substr(0, sub.find('/'))));
  }
}

// A folder where the dump cannot be created: no dump, nothing reported, the same ending.
TEST_F(CrasherFixture, UnwritableFolderGivesNoDumpAndTheSameEnding) {
  {
    CrashRun run = Run("worker-segv", /*writable_folder=*/false);
    EXPECT_FALSE(run.result.exited);
    EXPECT_EQ(SIGSEGV, run.result.signal);
    EXPECT_TRUE(run.dumps.empty());
    EXPECT_EQ(kSubThreadText, run.debug_output);
  }
  {
    CrashRun run = Run("main-segv", /*writable_folder=*/false);
    EXPECT_TRUE(run.result.exited);
    EXPECT_EQ(0, run.result.exit_code);
    EXPECT_TRUE(run.dumps.empty());
    EXPECT_EQ(kMainThreadText, run.debug_output);
    EXPECT_EQ("footer\n", run.footer);
  }
}

std::string BuildIdOf(const std::string& path) {
  ProcessResult r = test_support::RunProcess({"/usr/bin/readelf", "-n", path});
  std::smatch m;
  std::regex id("Build ID: ([0-9a-f]+)");
  return std::regex_search(r.out, m, id) ? m[1].str() : std::string();
}

// What the dump holds, read back field by field.
TEST_F(CrasherFixture, DumpHoldsTheFaultTheThreadsTheStackAndTheModules) {
  CrashRun run = Run("worker-segv");
  ASSERT_EQ(1u, run.dumps.size());
  ASSERT_EQ(1u, run.fault_tids.size());
  crash_test::Minidump dump = Parse(run);

  EXPECT_EQ(0xa793u, dump.version & 0xffff);
  EXPECT_EQ(9, dump.processor_architecture);  // x86-64
  EXPECT_EQ(0x8201u, dump.platform_id);        // Linux
  EXPECT_GE(dump.processor_count, 1);
  EXPECT_EQ(0u, dump.os_description.rfind("Linux ", 0)) << dump.os_description;
  ASSERT_TRUE(dump.process_id.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(run.pid), *dump.process_id);

  // The exception: signal, address and thread of the fault, with the full register context.
  ASSERT_TRUE(dump.has_exception);
  EXPECT_EQ(static_cast<std::uint32_t>(SIGSEGV), dump.exception_code);
  EXPECT_EQ(16u, dump.exception_address);
  EXPECT_EQ(run.fault_tids[0], dump.exception_thread);
  EXPECT_EQ(0x10000Fu, dump.exception_context.flags);
  EXPECT_NE(0u, dump.exception_context.rip);

  // The faulting thread: same context, its stack from below the stack pointer, with the marker
  // that the crashing frame put there.
  const crash_test::DumpThread* faulting = nullptr;
  const crash_test::DumpThread* main_thread = nullptr;
  for (const auto& t : dump.threads) {
    if (t.id == dump.exception_thread) faulting = &t;
    if (t.id == static_cast<std::uint32_t>(run.pid)) main_thread = &t;
  }
  ASSERT_NE(nullptr, faulting);
  ASSERT_NE(nullptr, main_thread);
  EXPECT_EQ(dump.exception_context.rip, faulting->context.rip);
  EXPECT_EQ(dump.exception_context.rsp, faulting->context.rsp);
  EXPECT_LE(faulting->stack_start, faulting->context.rsp);
  EXPECT_GT(faulting->stack_start + faulting->stack.size(), faulting->context.rsp);
  std::string marker(reinterpret_cast<const char*>(&kStackMarker), sizeof(kStackMarker));
  EXPECT_NE(std::string::npos, faulting->stack.find(marker));
  bool in_memory_list = false;
  for (const auto& m : dump.memory) {
    in_memory_list |= m.start == faulting->stack_start && m.bytes == faulting->stack;
  }
  EXPECT_TRUE(in_memory_list);

  // The main thread waits in the kernel (joining the worker): its stack and instruction pointers
  // are known, and its stack is captured from there.
  EXPECT_EQ(0x100001u, main_thread->context.flags);
  EXPECT_NE(0u, main_thread->context.rip);
  EXPECT_LE(main_thread->stack_start, main_thread->context.rsp);
  EXPECT_FALSE(main_thread->stack.empty());

  // The module list holds the crasher itself, with the build id of its file.
  const crash_test::DumpModule* self = nullptr;
  for (const auto& m : dump.modules) {
    if (m.name == run.exe) self = &m;
  }
  ASSERT_NE(nullptr, self);
  EXPECT_GT(self->size, 0u);
  std::string build_id = BuildIdOf(run.exe);
  ASSERT_FALSE(build_id.empty());
  EXPECT_EQ(build_id, self->build_id);
  bool has_libc = false;
  for (const auto& m : dump.modules) has_libc |= m.name.find("libc.so") != std::string::npos;
  EXPECT_TRUE(has_libc);
  EXPECT_NE(std::string::npos, dump.linux_maps.find(run.exe));
}

// A standard minidump reader opens the dump: the debugger finds the crashed thread, the signal
// and the crashing function by the module's build id.
TEST_F(CrasherFixture, DebuggerOpensTheDump) {
  if (!test_support::FileExists("/usr/bin/lldb")) GTEST_SKIP() << "lldb is not installed";
  CrashRun run = Run("worker-segv");
  ASSERT_EQ(1u, run.dumps.size());
  ASSERT_EQ(1u, run.fault_tids.size());
  ProcessResult r = test_support::RunProcess(
      {"/usr/bin/lldb", "--batch", "--no-lldbinit", "--core", run.DumpPath(0), "-o", "thread list",
       "-o", "bt"},
      {}, std::chrono::seconds(120));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("tid = " + std::to_string(run.fault_tids[0])))
      << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("SIGSEGV")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Crash")) << r.out;
}

// The time stamp of the dump name comes from the crash handlers' own clock; it agrees with the C
// library's local time, also away from UTC.
TEST_F(CrasherFixture, HandlerClockAgreesWithLocalTime) {
  for (const char* zone : {"UTC0", "XST-5:30", "YST+11"}) {
    SCOPED_TRACE(zone);
    ProcessResult r = test_support::RunProcess(
        {test_support::TestBinDir() + "/wallpaper_crash_crasher", "print-time"},
        {std::string("TZ=") + zone});
    ASSERT_TRUE(r.exited);
    std::smatch m;
    std::regex line("mine=(\\S+ \\d\\d:\\d\\d:\\d\\d)\\.(\\d+)\\nlibc=(\\S+ \\d\\d:\\d\\d:\\d\\d)");
    ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
    EXPECT_LT(std::stoi(m[2]), 1000);
    // Both were read within a moment: equal, unless a second boundary fell between the reads.
    if (m[1].str() != m[3].str()) {
      struct tm a = {}, b = {};
      strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &a);
      strptime(m[3].str().c_str(), "%Y-%m-%d %H:%M:%S", &b);
      EXPECT_LE(std::abs(timegm(&a) - timegm(&b)), 1) << m[1] << " vs " << m[3];
    }
  }
}

}  // namespace
