/*
 * Holds the process-wide cancel flag and Updater's lifetime. The constructor converts each wide
 * switch to system narrow text, and the destructor waits for a joinable worker.
 */
#include "app/updater.h"

#include "app/text_utils.h"

std::atomic<std::uint8_t> updateCancelled{0};

Updater::Updater(const std::wstring& exeName, const std::wstring& channel,
                 const std::wstring& pageUrl, const std::wstring& product,
                 const std::wstring& version, std::uint32_t quitMessage,
                 platform::WindowHandle clientWindow)
    : exeName(UnicodeToAnsi(exeName)),
      channel(UnicodeToAnsi(channel)),
      pageUrl(UnicodeToAnsi(pageUrl)),
      product(UnicodeToAnsi(product)),
      version(UnicodeToAnsi(version)),
      quitMessage(quitMessage),
      clientWindow(clientWindow) {}

Updater::~Updater() {
  // Destroying a std::thread that is still joinable would end the process.
  if (workerThread.joinable()) workerThread.join();
}
