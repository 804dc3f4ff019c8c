/*
 * Runs the wallpaper host process. A named event keeps a second instance from running. The host
 * then creates and configures the engine, opens the gate and starts serving commands on the pipe.
 * It restores the wallpaper saved in config.ini in the module's directory and blocks until the
 * stop event is signalled. Pipe commands reach the engine only through g_gate, which opens after
 * the engine exists and closes before the engine is stopped and deleted. Start commands reply with
 * their result to the pipe the sender named.
 */
#include "host/main.h"

#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/ini.h"
#include "base/logging.h"
#include "base/strings.h"
#include "net/ipc.h"
#include "platform/named_event.h"
#include "tavrel.h"

// The host's traces carry fixed source lines, which readers of the log match on.
#define HOST_LOG_LINE(severity, line)                                   \
  !::zarn::base::LogIsOn(::zarn::base::LogLevel::severity)              \
      ? (void)0                                                         \
      : ::zarn::base::LogMessageVoidify() &                             \
            ::zarn::base::LogMessage(__FILE__, (line), ::zarn::base::LogLevel::severity).stream()

namespace {

// Fixed line numbers handed to the log macro in place of __LINE__.
constexpr int kCommandTraceLine = 13;
constexpr int kRestoreTraceLine = 46;
constexpr char kPipeName[] = "Brisovaipc";
constexpr char kInstanceEventName[] = "Global\\BFE8F0FE08D24B38BEC88BF26F9FA0EF";
constexpr char kStopEventName[] = "Global\\4B9549C1EF1249CD8CE1119237817D9C";
constexpr int kVolume = 50;
constexpr int kQuality = 100;

// Set and cleared only by RunHost; commands read it only inside g_gate.Run.
Tavrel* g_engine = nullptr;

// Lets commands reach the engine only while it lives: each command holds the gate shared for
// the length of its engine call; shutdown closes it exclusively, after the commands in progress
// have left, and before it stops and destroys the engine.
class EngineGate {
 public:
  // Runs |call| with the engine when the gate is open; returns false when it is closed.
  template <typename Call>
  bool Run(Call call) {
    // The shared lock is held for the whole engine call, so several commands can run at once.
    // Close, which locks exclusively, waits until all of them have finished.
    std::shared_lock<std::shared_mutex> hold(lock_);
    if (!open_) return false;
    call(g_engine);
    return true;
  }
  void Open() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    open_ = true;
  }
  void Close() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    open_ = false;
  }

 private:
  std::shared_mutex lock_;
  bool open_ = false;
};

EngineGate g_gate;
zarn::net::IPC g_ipc;
std::unique_ptr<platform::NamedEvent> g_instance_event;

}  // namespace

void OnIPCMsg(const zarn::net::tagIPCMsg& msg) {
  if (msg.type == zarn::net::IPC_MSG_START_WALLPAPER) {
    // The payload carries no terminator, so it is copied by size. A null payload gives an empty
    // path, which StartWallpaer rejects with EINVAL.
    std::string text(msg.data != nullptr ? msg.data : "", msg.data != nullptr ? msg.dataSize : 0);
    zarn::base::StringW path = zarn::base::AnsiToWide(zarn::base::StringA(text));
    int result = 0;
    if (!g_gate.Run([&](Tavrel* engine) {
          result = engine->StartWallpaer(static_cast<tagWallpaperType>(0), path.c_str(), kVolume,
                                         kQuality);
        })) {
      // Once the gate is closed, the sender gets no reply.
      return;
    }
    HOST_LOG_LINE(Info, kCommandTraceLine) << "StartWallpaer ret=" << result << ",path=" << text;

    zarn::net::tagIPCMsg reply;
    // Zeroed so every field besides type and value goes out empty.
    std::memset(&reply, 0, sizeof(reply));
    reply.type = zarn::net::IPC_MSG_START_RESULT;
    reply.value = static_cast<std::int64_t>(result);
    // strnlen bounds the sender's name to its array, even when the name fills the array with no
    // terminator.
    zarn::net::IPC::Send(msg.senderPipe, strnlen(msg.senderPipe, sizeof(msg.senderPipe)), reply);
  } else if (msg.type == zarn::net::IPC_MSG_STOP_WALLPAPER) {
    // The stop result is discarded and no reply is sent.
    g_gate.Run([](Tavrel* engine) { engine->StopWallpaer(); });
  }
}

int RunHost() {
  platform::Error error = platform::Error::kOk;
  g_instance_event = platform::NamedEvent::Create(kInstanceEventName, false, &error);
  // Another process already created the event, so this instance leaves at once without touching
  // the engine or the pipe.
  if (g_instance_event != nullptr && error == platform::Error::kAlreadyExists) {
    g_instance_event.reset();
    return 0;
  }
  if (g_instance_event == nullptr && error == platform::Error::kAccessDenied) return 0;

  zarn::base::AddLogSink(zarn::base::LoggingFileSinkWin::Instance());

  // The engine exists and is configured before the gate opens and the pipe starts, so no command
  // can see a null engine.
  g_engine = new Tavrel();
  g_engine->SetFullScreenAutoPause(true);
  g_engine->SetMaximizeAutoPause(true);
  g_gate.Open();

  // sizeof - 1 leaves the terminator out of the name length.
  g_ipc.Start(kPipeName, sizeof(kPipeName) - 1, OnIPCMsg);

  wchar_t settings_path[260];
  zarn::base::StringW settings = zarn::base::ModuleDirectory() + L"config.ini";
  zarn::base::CopyToBuffer(settings_path, 260, settings.c_str());
  zarn::base::StringW restored;
  zarn::base::Ini ini(settings_path);
  if (ini.ReadString(L"APP", L"CurWallpaper", restored) && !restored.empty()) {
    // The restore calls the engine directly, outside the gate, while commands may already be
    // running. The engine's own mutex guards its state.
    int result = g_engine->StartWallpaer(static_cast<tagWallpaperType>(0), restored.c_str(),
                                         kVolume, kQuality);
    HOST_LOG_LINE(Info, kRestoreTraceLine)
        << "StartWallpaer ret=" << result << ",path=" << zarn::base::WideToAnsi(restored).c_str();
  }

  std::unique_ptr<platform::NamedEvent> stop_event =
      platform::NamedEvent::Create(kStopEventName, false, &error);
  // When the stop event cannot be created, there is no wait and shutdown begins at once.
  if (stop_event != nullptr) {
    stop_event->Wait(-1);
    stop_event.reset();
  }

  // Closing first means commands arriving from now on are dropped, while g_ipc keeps serving until
  // its static destructor runs.
  g_gate.Close();
  g_engine->StopWallpaer();
  if (g_engine != nullptr) {
    delete g_engine;
    g_engine = nullptr;
  }
  return 0;
}
