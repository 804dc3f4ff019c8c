/*
 * Drives one updater run: Run takes the single-instance event, reads the switches, starts the HTTP
 * library and hands over to an Updater, whose hash query decides whether anything follows.
 * JoinCommandLine rebuilds command-line text from separate arguments, quoting values that hold
 * blanks.
 */
#include "updater_app.h"

#include "app/command_line.h"
#include "app/process_utils.h"
#include "app/text_utils.h"
#include "transfer/http_client.h"

UpdaterApp::~UpdaterApp() {
  updater.reset();
}

bool UpdaterApp::ReadSwitches(const std::wstring& commandLine) {
  CommandLine switches(commandLine);
  channel = switches.Get(L"channel");
  exeName = switches.Get(L"exename");
  pageUrl = switches.Get(L"url");
  product = switches.Get(L"prod");
  // Product is checked first: when it is empty, no later switch is read and the parameter trace
  // below is not written.
  if (product.empty()) {
    TraceA("TamsicUpdater: Product Name Empty \n");
    return false;
  }
  version = switches.Get(L"ver");
  quitMessage = ParseDecimal(switches.Get(L"quitmsgid"));
  // The window handle is read as a signed 32-bit decimal and kept with its bits, as the
  // handle value a Windows client writes.
  clientWindow = static_cast<platform::WindowHandle>(
      static_cast<std::intptr_t>(ParseDecimal(switches.Get(L"hwnd"))));
  // All four must be set; exename and url may be empty.
  if (!channel.empty() && !version.empty() && quitMessage != 0 && clientWindow != 0) return true;
  TraceW(L"[Updater] Params Error: channel => [%ls],version => [%ls],hwnd => [%lld],quitmsgid => [%d]",
         channel.c_str(), version.c_str(),
         static_cast<long long>(static_cast<std::intptr_t>(clientWindow)), quitMessage);
  return false;
}

bool UpdaterApp::CreateUpdater() {
  // Built only on the first call; a later call reuses the same Updater and only repeats the hash
  // query.
  if (!updater) {
    updater = std::make_unique<Updater>(exeName, channel, pageUrl, product, version,
                                        static_cast<std::uint32_t>(quitMessage), clientWindow);
  }
  return updater->GetFileHash();
}

void UpdaterApp::Run(std::uintptr_t /*instance*/, const std::wstring& commandLine) {
  // A zero result ends the run before any switch is read.
  if (CheckSingleInstance(kUpdaterInstanceEvent, &instanceEvent) == 0) return;
  if (ReadSwitches(commandLine)) {
    http_global_init();
    // COM has no meaning on this platform; its initialisation cannot fail here.
    if (!CreateUpdater()) {
      // No update, or the check failed and traced why: end without showing anything.
      http_global_cleanup();
    }
  }
  // Released whatever the switches gave, so the event is held only for the length of this run.
  instanceEvent.reset();
}

std::wstring JoinCommandLine(const std::wstring* args, std::size_t count) {
  std::wstring text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring& arg = args[i];
    if (!text.empty()) text += L' ';
    // An argument without blank or tab is copied as it stands, so an empty argument adds nothing
    // beyond its separating blank.
    if (arg.find_first_of(L" \t") == std::wstring::npos) {
      text += arg;
      continue;
    }
    std::size_t separator = std::wstring::npos;
    // Example: for -prod:My App the first of blank, tab, ':' or '=' is the ':' at 5, giving
    // -prod:"My App"; a switch whose blank comes before any ':' or '=' is quoted whole.
    if (!arg.empty() && (arg[0] == L'-' || arg[0] == L'/')) {
      const std::size_t end = arg.find_first_of(L" \t:=");
      if (end != std::wstring::npos && (arg[end] == L':' || arg[end] == L'=')) separator = end;
    }
    if (separator == std::wstring::npos) {
      text += L'"' + arg + L'"';
    } else {
      text += arg.substr(0, separator + 1) + L'"' + arg.substr(separator + 1) + L'"';
    }
  }
  return text;
}
