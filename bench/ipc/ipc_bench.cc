// Start commands per second and round-trip latency of the command pipe, each command on a new
// connection with its reply received on the sender's own pipe, with 1 and 8 concurrent senders:
//   bare     a SOCK_SEQPACKET connect-send-reply-close loop (the limit on this machine)
//   channel  the IPC channel in this process, its callback replying as the host does
//   host     the real Brisova process (build/bin/Brisova copied to a temporary folder)
// Usage: ipc_bench [commands per run, default 2000]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/ipc.h"
#include "net/ipc_msg.h"
#include "platform/message_pipe.h"
#include "platform/named_event.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunResult {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long lost = 0;
};

// One sender: sends a command and waits for its reply; returns false when either failed.
using RoundTrip = std::function<bool(int sender, int index)>;

RunResult Run(int senders, int total, const std::function<RoundTrip()>& make_sender) {
  std::vector<std::vector<double>> latencies(senders);
  std::atomic<long> lost{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      RoundTrip trip = make_sender();
      for (int i = 0; i < total / senders; ++i) {
        auto t0 = Clock::now();
        if (!trip(s, i)) {
          ++lost;
          continue;
        }
        latencies[s].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult result;
  result.per_second = all.size() / seconds;
  if (!all.empty()) {
    result.p50_us = all[all.size() / 2];
    result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  result.lost = lost;
  return result;
}

// --- bare SOCK_SEQPACKET ---------------------------------------------------------------------

std::string g_bare_path;

void BareServer(int listen_fd) {
  char buffer[4096];
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) send(fd, buffer, 6, MSG_NOSIGNAL);
    close(fd);
  }
}

RoundTrip BareSender() {
  return [](int, int) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, g_bare_path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    char request[14] = {1, 5, '\xc4', 5, 'a', '.', 'm', 'p', '4', 0, '\xa3', 'c', 'l', 'i'};
    char reply[64];
    ok = ok && send(fd, request, sizeof(request), MSG_NOSIGNAL) == sizeof(request) &&
         recv(fd, reply, sizeof(reply), 0) == 6;
    close(fd);
    return ok;
  };
}

// --- the channel, as a client sees it ----------------------------------------------------------

// Sends a start command naming this sender's reply pipe and reads the reply from it. The next
// reply instance is made before the served one goes, as a server must.
RoundTrip ChannelSender(const std::string& server_name, const std::string& payload) {
  static std::atomic<int> counter{0};
  std::string reply_name = "bench-reply-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
  auto ready = std::make_shared<std::unique_ptr<platform::MessagePipe>>();
  return [=](int, int) {
    platform::Error error;
    if (!*ready) *ready = platform::MessagePipe::CreateInstance(reply_name, &error);
    if (!*ready) return false;
    zarn::net::tagIPCMsg msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.type = zarn::net::IPC_MSG_START_WALLPAPER;
    msg.dataSize = static_cast<std::uint32_t>(payload.size());
    msg.data = const_cast<char*>(payload.data());
    std::memcpy(msg.senderPipe, reply_name.data(), reply_name.size());
    if (!zarn::net::IPC::Send(server_name.data(), server_name.size(), msg)) return false;
    std::unique_ptr<platform::MessagePipe> instance = std::move(*ready);
    if (!instance->Connect(&error)) return false;
    *ready = platform::MessagePipe::CreateInstance(reply_name, &error);
    char buffer[4097];
    std::size_t read = 0;
    if (instance->Read(buffer, 4096, &read) != platform::Error::kOk) return false;
    zarn::net::tagIPCMsg answer;
    if (!zarn::net::UnpackIPCMsg(buffer, read, &answer)) return false;
    std::free(answer.data);
    return answer.type == zarn::net::IPC_MSG_START_RESULT;
  };
}

void Print(const char* what, int senders, const RunResult& r, const RunResult& bare) {
  std::printf("%-8s senders=%d  %9.0f cmd/s  p50 %8.1f us  p99 %8.1f us  lost %ld"
              "  (%.2fx bare rate, %.2fx bare p50)\n",
              what, senders, r.per_second, r.p50_us, r.p99_us, r.lost,
              bare.per_second > 0 ? r.per_second / bare.per_second : 0,
              bare.p50_us > 0 ? r.p50_us / bare.p50_us : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (total < 8) total = 8;
  char folder_template[] = "/tmp/ipc-bench-XXXXXX";
  std::string folder = mkdtemp(folder_template);
  std::string pipes = folder + "/pipes";
  std::string events = folder + "/events";
  mkdir(events.c_str(), 0700);
  setenv("PLATFORM_PIPE_DIR", pipes.c_str(), 1);
  setenv("PLATFORM_EVENT_DIR", events.c_str(), 1);
  std::printf("ipc_bench: %d start commands per run, each on a new connection, reply received\n",
              total);

  // Bare loop: two server threads on one listening socket (the machine has two cores).
  mkdir(pipes.c_str(), 0700);
  g_bare_path = pipes + "/bare";
  int listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, g_bare_path.c_str());
  bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listen_fd, SOMAXCONN);
  std::thread bare_a(BareServer, listen_fd), bare_b(BareServer, listen_fd);
  RunResult bare[2];
  const int kSenders[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    bare[k] = Run(kSenders[k], total, [] { return BareSender(); });
    Print("bare", kSenders[k], bare[k], bare[k]);
  }
  shutdown(listen_fd, SHUT_RDWR);
  bare_a.join();
  bare_b.join();
  close(listen_fd);

  // The channel in this process, replying the way the host does (engine call left out).
  {
    zarn::net::IPC channel;
    const std::string name = "bench-channel";
    channel.Start(name.data(), name.size(), [](const zarn::net::tagIPCMsg& msg) {
      zarn::net::tagIPCMsg reply;
      std::memset(&reply, 0, sizeof(reply));
      reply.type = zarn::net::IPC_MSG_START_RESULT;
      zarn::net::IPC::Send(msg.senderPipe, strnlen(msg.senderPipe, 256), reply);
    });
    while (platform::MessagePipe::PathFor(name).empty() ||
           !std::filesystem::exists(platform::MessagePipe::PathFor(name))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int k = 0; k < 2; ++k) {
      RunResult r = Run(kSenders[k], total, [&] { return ChannelSender(name, "/dev/null"); });
      Print("channel", kSenders[k], r, bare[k]);
    }
  }

  // The real host process. Its engine stand-in and its file log write every call to disk.
  std::string exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  std::string host_exe = exe_dir + "/bin/Brisova";
  if (!std::filesystem::exists(host_exe)) {
    std::printf("host     (skipped: %s not found)\n", host_exe.c_str());
  } else {
    std::filesystem::copy_file(host_exe, folder + "/Brisova");
    std::string wallpaper = folder + "/wall.mp4";
    std::FILE* f = std::fopen(wallpaper.c_str(), "w");
    std::fputs("video", f);
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("OMBRISK_LOG", (folder + "/engine.log").c_str(), 1);
      setenv("DEBUG_OUTPUT_FILE", "/dev/null", 1);
      std::freopen("/dev/null", "w", stderr);
      execl((folder + "/Brisova").c_str(), "Brisova", nullptr);
      _exit(127);
    }
    while (!std::filesystem::exists(pipes + "/Brisovaipc")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int k = 0; k < 2; ++k) {
      RunResult r = Run(kSenders[k], total, [&] { return ChannelSender("Brisovaipc", wallpaper); });
      Print("host", kSenders[k], r, bare[k]);
    }
    platform::Error error;
    auto stop = platform::NamedEvent::Open("Global\\4B9549C1EF1249CD8CE1119237817D9C", &error);
    if (stop) stop->Signal();
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
