#ifndef TESTS_SUPPORT_HTTPS_SERVER_H_
#define TESTS_SUPPORT_HTTPS_SERVER_H_

// A real HTTPS server on 127.0.0.1 for tests, with a certificate authority made when the server
// starts (openssl command line) and a certificate for 127.0.0.1 and localhost signed by it.
// It runs tests/support/https_server.py as a child process (one thread per connection, bodies
// streamed from disk, so many parallel range requests and files of several GiB are fine).
//
//   test_support::HttpsServer server;            // free port
//   ASSERT_TRUE(server.ok()) << server.error();
//   test_support::Route r;
//   r.status = 302;
//   r.headers = {{"Location", "/elsewhere"}, {"Set-Cookie", "a=1; Path=/"}};
//   server.SetRoute("/start", r);
//   ... fetch server.BaseUrl() + "/start?x=1" trusting server.CaBundle() ...
//   auto log = server.Requests();                 // method, target, headers, connection
//
// Routes can change at any time; unknown paths answer 404. Faults on offer: a body cut off after
// the status line, a connection dropped after N body bytes, a per-connection bandwidth cap, a file
// route that ignores Range. OtherCaBundle() is a CA that did not sign the server's certificate,
// for proving that verification is on.
//
// Fixed-port mode (FixedPortOptions) serves a program built with a loopback service address: it
// takes an exclusive lock on |lock_path| (so test processes that need the same port take turns),
// binds |port| and copies the CA certificate to |ca_copy_path|, where that program's build looks
// for its trust store.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace test_support {

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;             // when set, serve this file (ranges honoured) instead of |body|
  bool ignore_range = false;    // with |file|: every GET gets 200 and the whole file
  bool echo_cookies = false;    // the body is the request's Cookie header
  bool cut_after_status = false;
  long long cut_after_bytes = -1;  // >= 0: drop the connection after this many body bytes
  long long rate = 0;              // > 0: bytes per second per connection
};

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;  // the same number for requests on one connection
  // Returns the header's value, or "" when the request had none.
  std::string Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct FixedPortOptions {
  int port = 0;
  std::string ca_copy_path;
  std::string lock_path;
};

class HttpsServer {
 public:
  HttpsServer();
  explicit HttpsServer(const FixedPortOptions& options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the certificates could not be made or the server did not come up; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  std::string BaseUrl() const;                          // "https://127.0.0.1:<port>"
  const std::string& CaBundle() const { return ca_path_; }
  const std::string& OtherCaBundle() const { return other_ca_path_; }
  // A folder that lives as long as the server, for files the test serves.
  const TempDir& dir() const { return dir_; }

  void SetRoute(const std::string& path, const Route& route);
  void ClearRoutes();
  // Requests received so far, in arrival order.
  std::vector<ServerRequest> Requests() const;
  void ClearRequests();

 private:
  void Start(int port);
  bool MakeCertificates();
  void WriteRoutes();

  TempDir dir_;
  bool ok_ = false;
  std::string error_;
  int port_ = 0;
  int lock_fd_ = -1;
  std::string ca_path_;
  std::string other_ca_path_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_HTTPS_SERVER_H_
