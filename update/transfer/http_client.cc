/*
 * Wraps one libcurl easy handle per http_client for GET requests and shares cookies between
 * handles through a process-wide store guarded by its recursive lock. fetch sets every option
 * again on each call and loads the stored cookies into the handle. It then makes up to two
 * attempts. After a 200 status it copies the handle's cookies back through capture_cookies.
 * append_to_string is a body sink that callers pass to fetch. The handle is made in the
 * constructor, and again in fetch if that failed. make_handle also records the TLS library's
 * default CA file and directory so that later fetches can restore them.
 */
#include "transfer/http_client.h"

#include <chrono>
#include <exception>
#include <thread>

#include "transfer/build_settings.h"

namespace {

// A namespace-scope object, constructed during static initialisation, so the_cookie_store is
// usable before main runs.
cookie_store g_cookie_store;

constexpr long kConnectTimeoutSeconds = 120;
constexpr long kTransferTimeoutSeconds = 120;
// Resolved addresses stay cached in the handle this long between fetches.
constexpr long kDnsCacheSeconds = 259200;  // 72 hours
constexpr int kAttempts = 2;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_ALL); }

void http_global_cleanup() { curl_global_cleanup(); }

cookie_store& the_cookie_store() { return g_cookie_store; }

http_client::http_client() { make_handle(); }

http_client::~http_client() {
  if (handle != nullptr) curl_easy_cleanup(handle);
}

bool http_client::make_handle() {
  handle = curl_easy_init();
  if (handle == nullptr) return false;
  char* value = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
    builtin_ca_info_ = value;
  }
  value = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
    builtin_ca_path_ = value;
  }
  return true;
}

void http_client::set_verbose(bool on, curl_debug_callback callback) {
  verbose = on;
  debug_callback = callback;
}

int http_client::fetch(const std::string& url, http_write_callback write_callback,
                       void* write_data, const char* ca_bundle_path) {
  // Retries the handle creation that the constructor may have failed to complete.
  if (handle == nullptr && !make_handle()) return kHttpNoHandle;

  if (verbose) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, debug_callback);
  }
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // An empty cookie file name switches on libcurl's cookie engine without reading any file.
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  {
    cookie_store& store = the_cookie_store();
    cs_guard guard(store.lock);
    if (store.lines.empty()) {
      // With no stored cookies, "ALL" clears any cookies the handle kept from a previous fetch.
      curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    } else {
      for (const std::string& line : store.lines) {
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
      }
    }
  }
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, write_data);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The handle keeps options between fetches, so the trust store is named every time: the
  // caller's bundle, else the build's, else the TLS library's own.
  const char* default_bundle = default_ca_bundle();
  if (ca_bundle_path != nullptr) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle_path);
  } else if (default_bundle != nullptr && *default_bundle != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, default_bundle);
  } else {
    curl_easy_setopt(handle, CURLOPT_CAINFO,
                     builtin_ca_info_.empty() ? nullptr : builtin_ca_info_.c_str());
  }
  // CAPATH is set on every fetch as well, either to the built-in directory or to null when there
  // was none.
  curl_easy_setopt(handle, CURLOPT_CAPATH,
                   builtin_ca_path_.empty() ? nullptr : builtin_ca_path_.c_str());

  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  // Each fetch opens a new connection, so no connection state from an earlier transfer carries
  // over.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The transfer's own result is not consulted: a body that breaks off after a 200 status line
    // still counts, and the status alone decides.
    curl_easy_perform(handle);
    long status = 0;
    // A transfer that got no response leaves the code at 0, which fails this test just as a
    // non-200 status does.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
      capture_cookies(handle);
      return kHttpOk;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return kHttpFailed;
}

size_t append_to_string(char* data, size_t size, size_t count, void* sink) {
  const size_t bytes = size * count;
  // Zero bytes returns 1, which differs from the 0 expected, so libcurl aborts. A null sink or
  // null data returns 0 for any nonzero byte count, which also aborts.
  if (sink == nullptr || data == nullptr || bytes == 0) return bytes == 0 ? 1 : 0;
  try {
    static_cast<std::string*>(sink)->append(data, bytes);
  } catch (const std::exception&) {  // out of memory: refuse, which ends the transfer
    return 0;
  }
  return bytes;
}

void capture_cookies(CURL* handle) {
  cookie_store& store = the_cookie_store();
  cs_guard guard(store.lock);
  curl_slist* list = nullptr;
  // The guard is held for the whole read-and-swap, so fetch never loads a half-replaced list of
  // lines.
  if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  if (list != nullptr) {
    try {
      std::vector<std::string> lines;
      for (curl_slist* item = list; item != nullptr; item = item->next) {
        lines.emplace_back(item->data);
      }
      // The swap runs only after every line has been copied, so a throw partway through leaves the
      // old lines in place.
      store.lines.swap(lines);
    } catch (const std::exception&) {  // out of memory: the store stays as it was
    }
  }
  // The list belongs to the caller after CURLINFO_COOKIELIST and is freed whether or not the swap
  // happened.
  curl_slist_free_all(list);
}
