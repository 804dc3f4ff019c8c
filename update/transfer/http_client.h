#ifndef UPDATE_TRANSFER_HTTP_CLIENT_H_
#define UPDATE_TRANSFER_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "transfer/cs_lock.h"

// Results of http_client::fetch (libcurl's numbers).
constexpr int kHttpOk = 0;
constexpr int kHttpNoHandle = CURLE_FAILED_INIT;          // 2
constexpr int kHttpFailed = CURLE_HTTP_RETURNED_ERROR;    // 22

// Starts and ends the HTTP library for the whole process (every feature, TLS included). Call
// http_global_init once on the main thread before any transfer, and http_global_cleanup at most
// once, when no transfer runs any more.
void http_global_init();
void http_global_cleanup();

// libcurl write callback: receives |size| * |count| body bytes; returning another number aborts
// the transfer.
using http_write_callback = size_t (*)(char* data, size_t size, size_t count, void* write_data);

// One HTTP(S) GET site around a single libcurl easy handle, reused by every fetch of the object.
// Certificates are always verified. Cookies travel between requests, and between objects, through
// the process-wide cookie store. One thread at a time may use an object.
class http_client {
 public:
  http_client();
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  // Fetches |url| (sent as given; the caller encodes it) with GET, handing every body byte of
  // every attempt to |write_callback| with |write_data|. |ca_bundle_path| names the CA bundle
  // that verifies the server; null means the build's default trust store. Makes up to two
  // attempts, 50 ms apart (and 50 ms after a second failure); only a response with status 200
  // counts, even when its body breaks off. Redirects are not followed. Returns kHttpOk (0) after
  // a 200, kHttpNoHandle (2) when no easy handle can be made, kHttpFailed (22) otherwise.
  // After a 200 the cookie store is replaced by every cookie the handle knows (when it knows any).
  int fetch(const std::string& url, http_write_callback write_callback, void* write_data,
            const char* ca_bundle_path);

  // Diagnostics: with |on|, libcurl reports the exchange to |callback| (or to standard error
  // when it is null) on the next fetch.
  void set_verbose(bool on, curl_debug_callback callback);

 private:
  CURL* handle = nullptr;
  bool verbose = false;
  curl_debug_callback debug_callback = nullptr;
  // The TLS library's built-in trust store, read from the handle when it is made, so that a fetch
  // without a bundle gets it back after one that named a bundle.
  std::string builtin_ca_info_;
  std::string builtin_ca_path_;

  bool make_handle();
};

// Write callback that appends the bytes to the std::string that |sink| points to. Refuses (returns
// a number other than |size| * |count|) when |sink| or |data| is null or there are no bytes.
size_t append_to_string(char* data, size_t size, size_t count, void* sink);

// The process-wide cookies, as libcurl lists them (Netscape cookie-file lines), guarded by |lock|.
// Lives from static initialisation to process exit; only ever replaced whole.
struct cookie_store {
  cs_lock lock;
  std::vector<std::string> lines;
};
cookie_store& the_cookie_store();

// Copies every cookie |handle| knows into the cookie store, replacing its lines; leaves the store
// as it was when the handle knows none or cannot list them.
void capture_cookies(CURL* handle);

#endif  // UPDATE_TRANSFER_HTTP_CLIENT_H_
