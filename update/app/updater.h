#ifndef UPDATE_APP_UPDATER_H_
#define UPDATE_APP_UPDATER_H_

#include <atomic>
#include <map>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/window_handle.h"

// Private window messages of the updater, all addressed to the progress window.
constexpr std::uint32_t kWmUser = 0x400;
// wParam: low 32 bits of the package length; lParam: low 32 bits of the bytes received so far.
constexpr std::uint32_t WM_DOWNLOAD_PROGRESS = kWmUser + 100;
// wParam: 1 when the package was downloaded and verified, 0 otherwise.
constexpr std::uint32_t WM_DOWNLOAD_FINISHED = kWmUser + 101;
// Posted by the progress window to itself when it is ready.
constexpr std::uint32_t WM_DOWNLOAD_START = kWmUser + 102;

// Set to 1 when the user confirms that the download is to stop; never reset. Written on the
// main thread, read by the download worker.
extern std::atomic<std::uint8_t> updateCancelled;

// Values of Updater::downloadState.
constexpr std::int32_t kDownloadNone = 0;
constexpr std::int32_t kDownloadFailed = 1;
constexpr std::int32_t kDownloadVerified = 3;

// Path and query of the update service's request; filled with channel, product, version and the
// test-mode number.
constexpr const char UpdateRequestFormat[] =
    "/pendra-common-cloud/anon/autoBuild/get?channel=%s&product=%s&ver=%s&type=%d";

// One package offered by the update service's reply.
struct PackageEntry {
  std::string url;        // package address, system narrow text
  std::string md5;        // expected MD5, hexadecimal
  std::string rangeFrom;  // the versions the package is for: text before the first '-'
  std::string rangeTo;    // text after the first '-' (kept, not used)
  std::int32_t type = 0;
};

// The updater's shared state for one run: the switches, the update check's result and the
// download's state. Created once on the main thread; destroying it waits for a running download
// worker. Narrow strings hold the system's narrow character set.
class Updater {
 public:
  Updater(const std::wstring& exeName, const std::wstring& channel, const std::wstring& pageUrl,
          const std::wstring& product, const std::wstring& version, std::uint32_t quitMessage,
          platform::WindowHandle clientWindow);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the update service for the latest build of |product| on |channel| and decides whether
  // this client gets an update. True when a package was chosen: |packageUrl| and |packageMd5| are
  // then set. False when no update is offered or anything fails; at most one trace line is
  // written for each outcome (plus one per failed request) and nothing is shown. Stores the
  // reply's minimum version in |minVersion| when it gets that far. Blocks the calling thread for
  // the exchange, including 3 s after each failed request. Main thread only.
  bool GetFileHash();

  std::string exeName;
  std::string channel;
  std::string pageUrl;
  std::string packageMd5;
  std::string product;
  std::string version;
  std::string minVersion;
  std::uint32_t quitMessage = 0;
  platform::WindowHandle clientWindow = 0;
  std::string packageUrl;
  std::string UpdateFileName;
  platform::WindowHandle progressWindow = 0;
  // Written by the worker, read by the main thread after the worker's message.
  std::atomic<std::int32_t> downloadState{kDownloadNone};
  // 1 while the progress window's stop question is open; read by the downloader.
  std::atomic<std::uint8_t> stopConfirmPending{0};
  std::thread workerThread;
};

#endif  // UPDATE_APP_UPDATER_H_
