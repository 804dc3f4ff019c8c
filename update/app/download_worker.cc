#include <string>
#include <system_error>
#include <thread>

#include "app/text_utils.h"
#include "app/updater.h"
#include "platform/window_message.h"
#include "transfer/md5.h"
#include "transfer/range_downloader.h"

static_assert(WM_DOWNLOAD_PROGRESS == kDownloadProgressMessage,
              "the downloader posts the updater's progress message");

namespace {

constexpr std::uint32_t kDownloadParts = 4;

// Compares two texts without regard to ASCII letter case.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The local file name of a transfer address: after its last '/', else after its last '\', else
// the whole address.
std::string PackageFileName(const std::string& address) {
  std::size_t slash = address.rfind('/');
  if (slash == std::string::npos) slash = address.rfind('\\');
  return slash == std::string::npos ? address : address.substr(slash + 1);
}

}  // namespace

void Updater::StartDownload(platform::WindowHandle window) {
  progressWindow = window;
  // The earlier attempt has posted its finished message before a retry can be asked for, so
  // this join does not hold the window thread up; it keeps that thread from outliving us.
  if (workerThread.joinable()) workerThread.join();
  try {
    workerThread = std::thread([this] { DownloadWorker(this); });
  } catch (const std::system_error& error) {
    TraceA("[TamsicUpdate]: cannot start the download worker: %s \n", error.what());
  }
}

unsigned DownloadWorker(Updater* updater) {
  if (updater == nullptr) return 1;
  bool ok = updater->DownloadAndVerify();
  if (updateCancelled.load() == 0) {
    platform::PostWindowMessage(updater->progressWindow, WM_DOWNLOAD_FINISHED, ok ? 1 : 0, 0);
  }
  return 0;
}

bool Updater::DownloadAndVerify() {
  const std::string address = UrlEncodePath(AnsiToUtf8(packageUrl));
  const std::string name = PackageFileName(address);
  bool result = false;
  if (name.empty() || name == "." || name == "..") {
    // The name comes from the service: it must name a file inside the program folder.
    TraceA("[TamsicUpdate]: package address %s names no file \n", address.c_str());
    UpdateFileName.clear();
  } else {
    UpdateFileName = GetAppDir() + name;
    TraceA("[TamsicUpdate]: UpdateFileName %s", UpdateFileName.c_str());
    range_downloader downloader(address, address, UpdateFileName, progressWindow,
                                download_owner{&updateCancelled, &stopConfirmPending},
                                kDownloadParts);
    result = downloader.run() && VerifyPackage();
  }
  downloadState = result ? kDownloadVerified : kDownloadFailed;
  return result;
}

bool Updater::VerifyPackage() {
  if (packageMd5.empty()) return false;
  std::string local;
  file_md5(UpdateFileName, local);
  if (!EqualNoCase(packageMd5, local)) {
    TraceA("[TamsicUpdate]:  Update File Md5: %s  Local File Md5: %s \n", packageMd5.c_str(),
           local.c_str());
    return false;
  }
  return true;
}

bool Updater::FinishDownload() {
  if (workerThread.joinable()) workerThread.join();
  return downloadState.load() == kDownloadVerified && updateCancelled.load() == 0;
}
