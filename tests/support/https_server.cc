/*
 * Runs an HTTPS test server: openssl makes a test CA, an unrelated second CA and a server
 * certificate signed by the first in a temporary folder, then a python3 script starts as a child
 * with paths to the certificate, key, routes file, request log and port file, and the port is
 * learned from that file. Routes live in routes_ and are rewritten to routes.json after each
 * change, and Requests parses the log the script writes. The fixed-port constructor holds an
 * exclusive file lock for the server's lifetime and publishes a copy of the CA certificate.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <json/json.h>

namespace test_support {
namespace {

// Finds |name| on PATH; ChildProcess runs programs by path.
std::string FindProgram(const std::string& name) {
  // An unset or empty PATH falls back to a fixed list, and an empty entry stands for the current
  // directory; if nothing executable is found, the bare name is returned.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Runs openssl with a 60 second limit; on failure it stores the subcommand and stderr in error, so
// args must not be empty.
bool RunOpenssl(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {FindProgram("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, {}, std::chrono::seconds(60));
  if (r.exited && r.exit_code == 0) return true;
  *error = "openssl " + args[0] + " failed: " + r.err;
  return false;
}

// Writing beside the target and renaming means a reader such as the server script sees either the
// old file or the whole new one.
void WriteAtomically(const std::string& path, const std::string& content) {
  WriteFile(path + ".tmp", content);
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

// Exact lookup by the lower-case name; an absent header reads as an empty string.
std::string ServerRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Port 0 is passed to the script, and the actual port is read back from the port file.
HttpsServer::HttpsServer() { Start(0); }

// Directory errors are ignored here. The exclusive flock blocks until any other holder of the lock
// file closes it, so only one such server at a time uses the fixed port, and O_CLOEXEC keeps the
// child server from inheriting the lock.
HttpsServer::HttpsServer(const FixedPortOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.lock_path).parent_path(), ec);
  std::filesystem::create_directories(std::filesystem::path(options.ca_copy_path).parent_path(),
                                      ec);
  lock_fd_ = open(options.lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) {
    error_ = "cannot lock " + options.lock_path;
    return;
  }
  Start(options.port);
  if (!ok_) return;
  // The CA copy also goes through a temporary file and a rename, so readers never see a partial
  // certificate.
  std::filesystem::copy_file(ca_path_, options.ca_copy_path + ".tmp",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || std::rename((options.ca_copy_path + ".tmp").c_str(),
                        options.ca_copy_path.c_str()) != 0) {
    ok_ = false;
    error_ = "cannot copy the CA certificate to " + options.ca_copy_path;
  }
}

// SIGTERM is sent first, then the child gets up to 10 seconds to exit before the lock is given up.
HttpsServer::~HttpsServer() {
  if (process_) {
    process_->Kill(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

bool HttpsServer::MakeCertificates() {
  const std::string d = dir_.path() + "/";
  WriteFile(d + "server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // Makes a self-signed CA certificate valid 3 days; the second CA does not sign anything.
  auto make_ca = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> a = {"req", "-x509"};
    a.insert(a.end(), ec_key.begin(), ec_key.end());
    a.insert(a.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "3",
                       "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return RunOpenssl(a, &error_);
  };
  if (!make_ca("ca", "Loopback Test CA") || !make_ca("other_ca", "Unrelated Test CA")) {
    return false;
  }
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj",
                         "/CN=127.0.0.1"});
  if (!RunOpenssl(csr, &error_)) return false;
  // The server certificate is signed by ca and valid 2 days, inside the CA's 3; -CAcreateserial
  // writes the serial file it needs.
  if (!RunOpenssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
                   d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2",
                   "-extfile", d + "server.ext"},
                  &error_)) {
    return false;
  }
  // The paths are set only after every openssl step has succeeded.
  ca_path_ = d + "ca.pem";
  other_ca_path_ = d + "other_ca.pem";
  return true;
}

// Certificates, routes and an empty log must exist before the script starts, since it is given
// their paths.
void HttpsServer::Start(int port) {
  if (!MakeCertificates()) return;
  const std::string d = dir_.path() + "/";
  WriteRoutes();
  WriteFile(d + "requests.log", "");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{FindProgram("python3"), ZARN_HTTPS_SERVER_SCRIPT, "--cert", d + "server.pem",
                               "--key", d + "server.key", "--port", std::to_string(port),
                               "--routes", d + "routes.json", "--log", d + "requests.log",
                               "--port-file", d + "port"},
      std::vector<std::string>{}, /*capture=*/false);
  // Polls until the script writes its port file or exits, for at most 30 seconds; an exit without
  // the file counts as failure.
  bool up = WaitUntil([&] { return FileExists(d + "port") || !process_->Running(); },
                      std::chrono::seconds(30));
  if (!up || !FileExists(d + "port")) {
    error_ = "the test server did not start (port " + std::to_string(port) + " taken?)";
    return;
  }
  // atoi yields 0 for an empty or non-numeric file, which leaves ok_ false.
  port_ = std::atoi(ReadFile(d + "port").c_str());
  ok_ = port_ > 0;
  if (!ok_) error_ = "the test server reported no port";
}

std::string HttpsServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Replaces any route at the same path and rewrites the whole routes file.
void HttpsServer::SetRoute(const std::string& path, const Route& route) {
  routes_[path] = route;
  WriteRoutes();
}

void HttpsServer::ClearRoutes() {
  routes_.clear();
  WriteRoutes();
}

// Each path maps to an object with status, body and headers as [name, value] pairs, which keep
// order and repeated names. Optional fields are written only when set: cut_after_bytes from 0 up,
// rate only when positive. emitUTF8 writes non-ASCII text as raw UTF-8 instead of escapes.
void HttpsServer::WriteRoutes() {
  Json::Value root(Json::objectValue);
  for (const auto& [path, r] : routes_) {
    Json::Value v(Json::objectValue);
    v["status"] = r.status;
    v["body"] = r.body;
    Json::Value headers(Json::arrayValue);
    for (const auto& [name, value] : r.headers) {
      Json::Value pair(Json::arrayValue);
      pair.append(name);
      pair.append(value);
      headers.append(pair);
    }
    v["headers"] = headers;
    if (!r.file.empty()) v["file"] = r.file;
    if (r.ignore_range) v["ignore_range"] = true;
    if (r.echo_cookies) v["echo_cookies"] = true;
    if (r.cut_after_status) v["cut_after_status"] = true;
    if (r.cut_after_bytes >= 0) v["cut_after_bytes"] = static_cast<Json::Int64>(r.cut_after_bytes);
    if (r.rate > 0) v["rate"] = static_cast<Json::Int64>(r.rate);
    root[path] = v;
  }
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  WriteAtomically(dir_.path() + "/routes.json", Json::writeString(builder, root));
}

// Rereads the whole log on each call, one JSON object per line, so it returns every request since
// the last clear.
std::vector<ServerRequest> HttpsServer::Requests() const {
  std::vector<ServerRequest> out;
  std::istringstream lines(ReadFile(dir_.path() + "/requests.log"));
  std::string line;
  while (std::getline(lines, line)) {
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(line, v) || !v.isObject()) continue;  // a line still being written
    ServerRequest r;
    r.method = v["method"].asString();
    r.target = v["target"].asString();
    r.connection = v["connection"].asInt();
    for (const auto& name : v["headers"].getMemberNames()) {
      r.headers[name] = v["headers"][name].asString();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Truncating the log drops earlier requests from later Requests calls.
void HttpsServer::ClearRequests() { WriteFile(dir_.path() + "/requests.log", ""); }

}  // namespace test_support
