#ifndef UPDATE_APP_UPDATER_H_
#define UPDATE_APP_UPDATER_H_

#include <atomic>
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
