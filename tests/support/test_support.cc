/*
 * Gives tests temporary folders, whole-file reads and writes, the build and source folders, and
 * child processes started with fork and execve. ChildProcess merges the caller's "NAME=value"
 * entries into a copy of this process's environment, starts argv[0] by path, and can capture
 * standard output and error through pipes. Running() is the only place that reaps the child with
 * waitpid; it fills the shared result_, which Wait() completes with the drained pipe text and the
 * time-out flag. A child that was never reaped is killed and waited for by the destructor.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer first.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarn-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened inserts no characters, so the result is an empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// The build tree is known when the tests are built: test programs land in <build>/tests and
// the programs in <build>/bin. An environment variable of the same name overrides each.
static std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// ZARN_BUILD_DIR must be a string literal, since it is joined to "/bin" at compile time.
std::string BinDir() { return EnvOr("ZARN_BIN_DIR", ZARN_BUILD_DIR "/bin"); }
std::string TestBinDir() { return EnvOr("ZARN_TEST_BIN_DIR", ZARN_BUILD_DIR "/tests"); }
std::string SourceDir() { return EnvOr("ZARN_SOURCE_DIR", ZARN_SOURCE_DIR_PATH); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool capture,
                           const std::string& cwd) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (capture) {
    // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies made in the child
    // do not carry the flag, so its standard output and error survive execve.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // Each extra entry first removes inherited entries with the same "NAME=" prefix, so
  // DEBUG_OUTPUT_FILE=/t/out replaces an inherited DEBUG_OUTPUT_FILE instead of appearing twice.
  for (const auto& extra : env) {
    auto eq = extra.find('=');
    std::string prefix = extra.substr(0, eq + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    env_strings.push_back(extra);
  }
  // The pointer arrays are built before fork, so the child only calls chdir, execve and _exit.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (capture) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
    }
    // Exit code 126 means chdir failed and 127 means execve failed; execve does no PATH search, so
    // argv[0] must be a path.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  if (capture) {
    // The parent closes its write ends so that reads see end-of-file once the child and any
    // program it started close theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting after SIGKILL reaps the child, so no zombie remains.
    Wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::Kill(int signal) {
  // Once reaped the pid may belong to another process, so no signal is sent.
  if (!reaped_) kill(pid_, signal);
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status;
  // WNOHANG returns the pid only after the child has ended; then the status is decoded once into
  // result_.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    result_.exited = WIFEXITED(status);
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
  }
  return true;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drain both pipes while waiting, so a chatty child never blocks on a full pipe.
  auto drain = [this](int wait_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      return;
    }
    if (poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      // The descriptor is matched against the members so EOF can set the right member to -1.
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close(fd);
        fd = -1;
      }
    }
  };
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // After SIGKILL the loop spins until Running() reaps the child, so the result also carries
      // signal 9.
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      while (Running()) usleep(1000);
      break;
    }
    drain(10);
  }
  // The child has ended; take what is left in the pipes (grandchildren may keep them open, so
  // stop at the first empty poll).
  for (int i = 0; i < 1000 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
    std::size_t before = result_.out.size() + result_.err.size();
    drain(50);
    if (result_.out.size() + result_.err.size() == before && i > 0) break;
  }
  return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  return child.Wait(timeout);
}

}  // namespace test_support
