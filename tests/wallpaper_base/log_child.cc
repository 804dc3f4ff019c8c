// A small program for the logging tests: registers the file sink (which writes beside this
// program's copy in a temporary folder), logs what its switches ask and exits normally, so the
// footer is written by the exit path.
//
//   --limit BYTES --interval N   size limit and check interval of the file sink
//   --lines N --threads T        each of T threads logs N Info lines "t<T>-<i> <padding>"
//   --pad N                      padding characters per line (default 40)
//   --levels                     logs one Verbose and one Info line
//   --unblock-after K PATH       thread 0 removes the folder PATH after its K-th line
//   --exit-while-logging T       starts T threads that log until the process ends, returns
//                                from main after a few lines
//   --module-directory           prints ModuleDirectory() on standard output

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"

using zarn::base::LoggingFileSinkWin;

int main(int argc, char** argv) {
  std::uint64_t limit = LoggingFileSinkWin::kSizeLimit;
  std::uint32_t interval = LoggingFileSinkWin::kCheckInterval;
  int lines = 0;
  int threads = 1;
  int pad = 40;
  bool levels = false;
  int unblock_after = -1;
  std::string unblock_path;
  int exit_threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--limit") limit = std::strtoull(next(), nullptr, 10);
    else if (arg == "--interval") interval = static_cast<std::uint32_t>(std::atoi(next()));
    else if (arg == "--lines") lines = std::atoi(next());
    else if (arg == "--threads") threads = std::atoi(next());
    else if (arg == "--pad") pad = std::atoi(next());
    else if (arg == "--levels") levels = true;
    else if (arg == "--unblock-after") { unblock_after = std::atoi(next()); unblock_path = next(); }
    else if (arg == "--exit-while-logging") exit_threads = std::atoi(next());
    else if (arg == "--module-directory") {
      std::printf("%s\n", zarn::base::WideToAnsi(zarn::base::ModuleDirectory()).c_str());
      return 0;
    } else {
      std::fprintf(stderr, "unknown switch %s\n", arg.c_str());
      return 2;
    }
  }
  LoggingFileSinkWin::SetLimitsForTesting(limit, interval);
  zarn::base::AddLogSink(LoggingFileSinkWin::Instance());

  if (levels) {
    ZARN_LOG(Verbose) << "verbose-line";
    ZARN_LOG(Info) << "info-line " << 42;
  }

  const std::string padding(static_cast<std::size_t>(pad), 'p');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads && lines > 0; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) {
        ZARN_LOG(Info) << 't' << t << '-' << i << ' ' << padding;
        if (t == 0 && i + 1 == unblock_after) std::filesystem::remove(unblock_path);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  if (exit_threads > 0) {
    std::atomic<int> started{0};
    for (int t = 0; t < exit_threads; ++t) {
      std::thread([&started, t, padding] {
        started.fetch_add(1);
        for (long i = 0;; ++i) ZARN_LOG(Info) << "late t" << t << '-' << i << ' ' << padding;
      }).detach();
    }
    while (started.load() < exit_threads) std::this_thread::yield();
    ZARN_LOG(Info) << "main returns";
  }
  return 0;
}
