#ifndef TESTS_SUPPORT_TEST_SUPPORT_H_
#define TESTS_SUPPORT_TEST_SUPPORT_H_

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Returns path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// Folder of the built programs (build/bin) and of the built test programs (build/tests).
std::string BinDir();
std::string TestBinDir();
std::string SourceDir();

struct ProcessResult {
  bool exited = false;     // ended by exit(); exit_code is valid
  int exit_code = -1;
  int signal = 0;          // ended by this signal when !exited
  bool timed_out = false;  // killed by us after the time-out
  std::string out;         // standard output
  std::string err;         // standard error
};

// A child process started with fork + exec. |env| entries ("NAME=value") are added to this
// process's environment. Standard output and error are captured when |capture| is true.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               bool capture = true, const std::string& cwd = "");
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Waits for the end, up to |timeout|; kills the child (SIGKILL) when it is exceeded.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill(int signal);
  bool Running();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

// Runs a program to its end and returns what it did.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls |condition| every 10 ms until it holds or |timeout| passes; returns its last value.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test_support

#include <thread>

template <typename F>
bool test_support::WaitUntil(F condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H_
