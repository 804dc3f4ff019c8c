// Measures how many lines per second reach the log file, with 1 and with 4 threads:
//   zarn    the logging statement into the file sink (every line written and fdatasync'ed; the
//           echo goes to DEBUG_OUTPUT_FILE=/dev/null and a standard error of /dev/null);
//   bare    a loop writing the same bytes with write + fdatasync: the limit of this disk;
//   spdlog  spdlog's rotating file sink, flushed after every line. Its flush is fflush, which
//           hands the line to the kernel only: the line is not on the device when the call
//           returns, a weaker promise than the other two.
// Each figure is measured in a fresh temporary folder on the file system of $TMPDIR (or /tmp).
//
//   bench_logging [--lines N]    N lines per run in all (default 3000)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPadding(40, 'p');

// Runs |body(thread, lines_per_thread)| on |threads| threads and returns lines per second.
template <typename Body>
double Measure(int threads, int lines, Body body) {
  const int per_thread = lines / threads;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { body(t, per_thread); });
  for (std::thread& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return per_thread * threads / seconds;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarn-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return buffer.data();
}

// A line like the ones the logging statement writes, about 110 bytes.
std::string SampleLine(int thread, int index) {
  char line[256];
  std::snprintf(line, sizeof(line),
                "[2024/01/02 09:07:05:042] [12345] [INFO] (logging_bench.cc:77): t%d-%d %s\n",
                thread, index, kPadding.c_str());
  return line;
}

double MeasureBare(const std::string& folder, int threads, int lines) {
  int fd = open((folder + "/bare.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::mutex mutex;
  double rate = Measure(threads, lines, [&](int t, int n) {
    for (int i = 0; i < n; ++i) {
      std::string line = SampleLine(t, i);
      std::lock_guard<std::mutex> lock(mutex);
      if (write(fd, line.data(), line.size()) < 0) std::perror("write");
      fdatasync(fd);
    }
  });
  close(fd);
  return rate;
}

double MeasureSpdlog(const std::string& folder, int threads, int lines) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(folder + "/spdlog.txt",
                                                                      20971520, 3);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_pattern("[%Y/%m/%d %H:%M:%S:%e] [%t] [%l] %v");
  logger->flush_on(spdlog::level::trace);
  double rate = Measure(threads, lines, [&](int t, int n) {
    for (int i = 0; i < n; ++i) {
      logger->info("(logging_bench.cc:{}): t{}-{} {}", __LINE__, t, i, kPadding);
    }
  });
  return rate;
}

// Runs in a copy of this program placed in |folder|, so that the log files land there.
int RunZarnChild(int threads, int lines) {
  zarn::base::AddLogSink(zarn::base::LoggingFileSinkWin::Instance());
  double rate = Measure(threads, lines, [](int t, int n) {
    for (int i = 0; i < n; ++i) ZARN_LOG(Info) << 't' << t << '-' << i << ' ' << kPadding;
  });
  std::printf("%.1f\n", rate);
  return 0;
}

double MeasureZarn(const std::string& self, const std::string& folder, int threads, int lines) {
  std::string copy = folder + "/Brisova";
  std::filesystem::copy_file(self, copy, std::filesystem::copy_options::overwrite_existing);
  int out[2];
  if (pipe(out) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    setenv("DEBUG_OUTPUT_FILE", "/dev/null", 1);
    std::string t = std::to_string(threads), n = std::to_string(lines);
    execl(copy.c_str(), copy.c_str(), "--zarn-child", t.c_str(), n.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[128];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::atof(text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--zarn-child") == 0) {
    return RunZarnChild(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  int lines = 3000;
  if (argc == 3 && std::strcmp(argv[1], "--lines") == 0) lines = std::atoi(argv[2]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");

  std::printf("lines per second, %d lines a run, each line on the device before the next "
              "(spdlog: in the kernel only)\n\n",
              lines);
  std::printf("%-8s %12s %12s %12s %14s %14s\n", "threads", "zarn", "bare", "spdlog",
              "zarn/bare", "zarn/spdlog");
  for (int threads : {1, 4}) {
    std::string folder = MakeTempDir();
    double zarn = MeasureZarn(self, folder, threads, lines);
    double bare = MeasureBare(folder, threads, lines);
    double spd = MeasureSpdlog(folder, threads, lines);
    std::printf("%-8d %12.0f %12.0f %12.0f %14.3f %14.3f\n", threads, zarn, bare, spd,
                bare > 0 ? zarn / bare : 0.0, spd > 0 ? zarn / spd : 0.0);
    std::filesystem::remove_all(folder);
  }
  return 0;
}
