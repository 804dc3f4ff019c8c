// brisova_send: sends commands to the wallpaper host as the desktop client does.
//
//   brisova_send start PATH        start the wallpaper at PATH and print the engine's result
//   brisova_send stop              stop the wallpaper (no reply)
//   brisova_send quit              signal the host's stop event; the host ends (waits up to
//                                  --timeout for a host that is still starting)
//   brisova_send send TYPE [--text T | --hex HEX] [--value N] [--reply]
//                                  send any record; with --reply, wait for and print the reply
// Options: --timeout MS (reply wait, default 5000), --pipe NAME (default Brisovaipc).
//
// Exit codes: 0 done (a reply was printed when one was asked for), 1 usage, 2 the host is not
// running, 3 no reply within the time-out, 4 other failure.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ipc.h"
#include "net/ipc_msg.h"
#include "platform/message_pipe.h"
#include "platform/named_event.h"

namespace {

constexpr char kStopEventName[] = "Global\\4B9549C1EF1249CD8CE1119237817D9C";

int Usage() {
  std::fprintf(stderr,
               "usage: brisova_send start PATH | stop | quit |\n"
               "       send TYPE [--text T | --hex HEX] [--value N] [--reply]\n"
               "       [--timeout MS] [--pipe NAME]\n");
  return 1;
}

bool ParseHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long byte = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<char>(byte));
  }
  return true;
}

bool ParseInt(const char* text, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// Signals the stop event. A host that serves its pipe but has not yet made its stop event is
// still starting (it restores the last wallpaper first): wait for the event up to |timeout_ms|.
int Quit(long long timeout_ms) {
  platform::Error error = platform::Error::kOk;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto event = platform::NamedEvent::Open(kStopEventName, &error);
  while (event == nullptr && std::chrono::steady_clock::now() < deadline &&
         access(platform::MessagePipe::PathFor("Brisovaipc").c_str(), F_OK) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event = platform::NamedEvent::Open(kStopEventName, &error);
  }
  if (event == nullptr) {
    std::fprintf(stderr, "brisova_send: Brisova is not running (no stop event)\n");
    return 2;
  }
  if (!event->Signal()) {
    std::fprintf(stderr, "brisova_send: cannot signal the stop event\n");
    return 4;
  }
  std::printf("stop event signalled\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "quit") {
    long long timeout_ms = 5000;
    if (argc == 4 && std::string(argv[2]) == "--timeout" && ParseInt(argv[3], &timeout_ms) &&
        timeout_ms >= 0) {
      return Quit(timeout_ms);
    }
    return argc == 2 ? Quit(timeout_ms) : Usage();
  }

  zarn::net::tagIPCMsg msg;
  std::memset(&msg, 0, sizeof(msg));
  std::string payload;
  bool want_reply = false;
  long long timeout_ms = 5000;
  std::string pipe = "Brisovaipc";
  int next = 2;
  if (command == "start") {
    if (argc < 3) return Usage();
    msg.type = zarn::net::IPC_MSG_START_WALLPAPER;
    payload = argv[2];
    want_reply = true;
    next = 3;
  } else if (command == "stop") {
    msg.type = zarn::net::IPC_MSG_STOP_WALLPAPER;
  } else if (command == "send") {
    long long type = 0;
    if (argc < 3 || !ParseInt(argv[2], &type)) return Usage();
    msg.type = static_cast<std::int32_t>(type);
    next = 3;
  } else {
    return Usage();
  }
  for (int i = next; i < argc; ++i) {
    std::string option = argv[i];
    bool has_value = i + 1 < argc;
    long long number = 0;
    if (command == "send" && option == "--text" && has_value) {
      payload = argv[++i];
    } else if (command == "send" && option == "--hex" && has_value) {
      payload.clear();
      if (!ParseHex(argv[++i], &payload)) return Usage();
    } else if (command == "send" && option == "--value" && has_value &&
               ParseInt(argv[i + 1], &number)) {
      msg.value = number;
      ++i;
    } else if (command == "send" && option == "--reply") {
      want_reply = true;
    } else if (option == "--timeout" && has_value && ParseInt(argv[i + 1], &number) &&
               number >= 0) {
      timeout_ms = number;
      ++i;
    } else if (option == "--pipe" && has_value) {
      pipe = argv[++i];
    } else {
      return Usage();
    }
  }
  msg.dataSize = static_cast<std::uint32_t>(payload.size());
  msg.data = payload.empty() ? nullptr : payload.data();

  // The reply pipe exists before the request leaves, so a quick reply is queued, never lost.
  std::unique_ptr<platform::MessagePipe> reply_pipe;
  if (want_reply) {
    std::string reply_name = "brisova_send-" + std::to_string(getpid());
    platform::Error error = platform::Error::kOk;
    reply_pipe = platform::MessagePipe::CreateInstance(reply_name, &error);
    if (reply_pipe == nullptr) {
      std::fprintf(stderr, "brisova_send: cannot create the reply pipe (%s)\n",
                   platform::ErrorName(error));
      return 4;
    }
    std::memcpy(msg.senderPipe, reply_name.data(), reply_name.size());
  }

  if (!zarn::net::IPC::Send(pipe.data(), pipe.size(), msg)) {
    std::fprintf(stderr, "brisova_send: Brisova is not running (nobody serves the pipe \"%s\")\n",
                 pipe.c_str());
    return 2;
  }
  if (!want_reply) {
    std::printf("sent\n");
    return 0;
  }

  auto reply = std::async(std::launch::async, [&]() -> std::string {
    platform::Error error = platform::Error::kOk;
    if (!reply_pipe->Connect(&error)) return std::string();
    std::vector<char> buffer(16385);
    std::size_t read = 0;
    if (reply_pipe->Read(buffer.data(), buffer.size(), &read) != platform::Error::kOk) {
      return std::string();
    }
    return std::string(buffer.data(), read);
  });
  if (reply.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    reply_pipe->Cancel();
    reply.wait();
    std::fprintf(stderr, "brisova_send: no reply within %lld ms\n", timeout_ms);
    return 3;
  }
  std::string bytes = reply.get();
  zarn::net::tagIPCMsg answer;
  if (bytes.empty() || !zarn::net::UnpackIPCMsg(bytes.data(), bytes.size(), &answer)) {
    std::fprintf(stderr, "brisova_send: no reply\n");
    return 3;
  }
  std::printf("reply type=%d result=%lld\n", answer.type, static_cast<long long>(answer.value));
  std::free(answer.data);
  return 0;
}
