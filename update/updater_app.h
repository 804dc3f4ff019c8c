#ifndef UPDATE_UPDATER_APP_H_
#define UPDATE_UPDATER_APP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "app/updater.h"
#include "platform/named_event.h"
#include "platform/window_handle.h"

// Name of the event that keeps a second updater from running beside the first.
inline constexpr wchar_t kUpdaterInstanceEvent[] = L"Global\\PENDRA_UPDATER_2018";

// The updater's run: switches, single-instance check, update check and what follows. Lives on
// the entry point's stack; everything runs on the main thread.
class UpdaterApp {
 public:
  UpdaterApp() = default;
  // Deletes |updater| first, which waits for a download worker that still runs.
  ~UpdaterApp();
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // Runs the whole update. |commandLine| is the text after the program's own path. Every path
  // ends by returning; nothing is reported to the caller.
  void Run(std::uintptr_t instance, const std::wstring& commandLine);

  // Reads the switches into the fields below. Returns true when they are complete and valid;
  // otherwise writes one trace line (or none, see the code) and returns false.
  bool ReadSwitches(const std::wstring& commandLine);

  // Creates |updater| once, then asks the update service. Returns true when a package was
  // chosen.
  bool CreateUpdater();

  std::wstring exeName;
  std::wstring channel;
  std::wstring pageUrl;
  std::wstring product;
  std::wstring version;
  std::int32_t quitMessage = 0;
  platform::WindowHandle clientWindow = 0;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<platform::NamedEvent> instanceEvent;
};

// Builds the command-line text a Windows program receives after its own path from the
// arguments |args| (without the program's path): arguments joined by one blank, and an argument
// holding a blank or tab quoted so that it arrives whole: a switch's value after its ':' or '='
// separator ("-prod:\"My App\""), any other argument as a whole.
std::wstring JoinCommandLine(const std::wstring* args, std::size_t count);

#endif  // UPDATE_UPDATER_APP_H_
