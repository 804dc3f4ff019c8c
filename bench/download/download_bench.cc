// Package download benchmark. Serves one random package on the loopback HTTPS test server and
// measures, each in a child process under /usr/bin/time (wall time, peak resident memory):
//   - this downloader (4 ranges, merge included),
//   - curl -o (one stream),
//   - aria2c -x4 -s4,
// once without a bandwidth cap and once with a per-connection cap; then file_md5 against md5sum
// on the same file, and the downloader's peak memory on a package a quarter of the size.
// Prints the figures and their ratios; asserts nothing.
//
//   download_bench [--size-mib 1024] [--cap-mbps 50]
//   download_bench fetch <url> <destination> <ca bundle>   (child: one download)
//   download_bench md5 <file>                               (child: one file_md5)

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "platform/window_message.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "transfer/md5.h"
#include "transfer/range_downloader.h"

namespace {

struct Measure {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  long peak_kib = 0;
};

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs |argv| under /usr/bin/time and reads back its wall time and peak resident set. Dirty
// pages of earlier runs are written out first, so that no run pays for another's writes.
Measure Timed(const std::vector<std::string>& argv, const std::string& scratch) {
  sync();
  std::string time_file = scratch + "/time.txt";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%e %M %U %S", "-o", time_file};
  full.insert(full.end(), argv.begin(), argv.end());
  auto result = test_support::RunProcess(full, {}, std::chrono::minutes(30));
  Measure m;
  std::ifstream in(time_file);
  double user = 0, system = 0;
  in >> m.seconds >> m.peak_kib >> user >> system;
  m.cpu_seconds = user + system;
  m.ok = result.exited && result.exit_code == 0 && in;
  if (!m.ok) std::fprintf(stderr, "failed: %s\n%s\n", argv[0].c_str(), result.err.c_str());
  return m;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0) return false;
  }
  return x.eof() && y.eof();
}

void WriteRandomFile(const std::string& path, std::uint64_t size) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - written, block.size() * sizeof(block[0])));
    std::fwrite(block.data(), 1, n, out);
    written += n;
  }
  std::fclose(out);
}

int Fetch(const char* url, const char* destination, const char* ca) {
  curl_global_init(CURL_GLOBAL_ALL);
  // A progress window stand-in that drains the messages as a UI loop would, a batch per frame.
  const platform::WindowHandle window = 0x6b000000 + getpid();
  platform::WindowMessageQueue queue(window);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    platform::WindowMessage message;
    while (!done) {
      while (queue.TryTake(&message)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  range_downloader downloader(url, url, destination, window, {}, 4);
  downloader.set_ca_bundle(ca);
  bool ok = downloader.run();
  done = true;
  drain.join();
  curl_global_cleanup();
  return ok && downloader.received() == downloader.total_size() ? 0 : 1;
}

int Md5(const char* path) {
  std::string out;
  file_md5(path, out);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "fetch") == 0) return Fetch(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "md5") == 0) return Md5(argv[2]);
  std::uint64_t size_mib = 1024;
  long long cap_mbps = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--cap-mbps") == 0) cap_mbps = std::strtoll(argv[i + 1], nullptr, 10);
  }

  test_support::HttpsServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "test server: %s\n", server.error().c_str());
    return 1;
  }
  test_support::TempDir scratch;
  const std::string big = server.dir().Join("package.bin");
  const std::string quarter = server.dir().Join("quarter.bin");
  WriteRandomFile(big, size_mib << 20);
  WriteRandomFile(quarter, (size_mib << 20) / 4);
  // Read both once so that every run finds them in the page cache.
  SameFile(big, big);
  SameFile(quarter, quarter);
  test_support::Route route;
  route.file = big;
  server.SetRoute("/package.bin", route);
  route.rate = cap_mbps * 1000 * 1000;
  server.SetRoute("/capped.bin", route);
  test_support::Route small;
  small.file = quarter;
  server.SetRoute("/quarter.bin", small);
  const std::string ca = server.CaBundle();
  const std::string self = SelfPath();
  if (std::getenv("DOWNLOAD_BENCH_SERVE_ONLY") != nullptr) {
    // For measuring by hand: keep the server up and say where it is.
    std::printf("%s/package.bin %s/capped.bin %s\n", server.BaseUrl().c_str(),
                server.BaseUrl().c_str(), ca.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  const std::string out = scratch.Join("out.bin");

  std::printf("package %llu MiB on loopback HTTPS; per-connection cap %lld MB/s\n",
              static_cast<unsigned long long>(size_mib), cap_mbps);
  std::printf("%-34s %9s %10s %12s %9s\n", "run", "seconds", "MB/s", "peak KiB", "CPU s");
  auto report = [&](const char* name, const Measure& m, const std::string& file) {
    bool same = m.ok && SameFile(file, big);
    std::printf("%-34s %9.2f %10.1f %12ld %9.2f%s\n", name, m.seconds,
                m.seconds > 0 ? (size_mib << 20) / m.seconds / 1e6 : 0.0, m.peak_kib,
                m.cpu_seconds, same ? "" : "  (FILE DIFFERS OR RUN FAILED)");
    std::fflush(stdout);
    std::remove(file.c_str());
  };

  constexpr int kRounds = 2;
  Measure results[2][3];
  const char* paths[2] = {"/package.bin", "/capped.bin"};
  for (int capped = 0; capped < 2; ++capped) {
    const std::string url = server.BaseUrl() + paths[capped];
    const char* label = capped ? "capped" : "no cap";
    std::string name;
    const std::vector<std::string> commands[3] = {
        {self, "fetch", url, out, ca},
        {"curl", "-s", "-o", out, "--cacert", ca, url},
        {"aria2c", "-x4", "-s4", "-k1M", "--ca-certificate=" + ca, "-d", scratch.path(), "-o",
         "out.bin", "--allow-overwrite=true", "--auto-file-renaming=false",
         "--file-allocation=none", "--console-log-level=error", "--summary-interval=0",
         "--download-result=hide", url}};
    const char* names[3] = {"range_downloader x4, ", "curl -o, ", "aria2c -x4 -s4, "};
    // Each tool twice, in turn; the better run counts (the machine is shared).
    for (int round = 0; round < kRounds; ++round) {
      for (int tool = 0; tool < 3; ++tool) {
        Measure m = Timed(commands[tool], scratch.path());
        report((names[tool] + std::string(label)).c_str(), m, out);
        if (round == 0 || (m.ok && m.seconds < results[capped][tool].seconds)) {
          results[capped][tool] = m;
        }
      }
    }
  }

  // Digest of the same file, page cache warm: the better of two runs each.
  Timed({self, "md5", big}, scratch.path());
  Measure md5_self = Timed({self, "md5", big}, scratch.path());
  Measure again = Timed({self, "md5", big}, scratch.path());
  if (again.cpu_seconds < md5_self.cpu_seconds) md5_self = again;
  Measure md5_tool = Timed({"md5sum", big}, scratch.path());
  again = Timed({"md5sum", big}, scratch.path());
  if (again.cpu_seconds < md5_tool.cpu_seconds) md5_tool = again;
  std::printf("%-34s %9.2f %10.1f %12ld %9.2f\n", "file_md5", md5_self.seconds,
              (size_mib << 20) / md5_self.seconds / 1e6, md5_self.peak_kib, md5_self.cpu_seconds);
  std::printf("%-34s %9.2f %10.1f %12ld %9.2f\n", "md5sum", md5_tool.seconds,
              (size_mib << 20) / md5_tool.seconds / 1e6, md5_tool.peak_kib, md5_tool.cpu_seconds);

  // Peak memory against package size.
  Measure small_run = Timed({self, "fetch", server.BaseUrl() + "/quarter.bin", out, ca},
                            scratch.path());
  std::remove(out.c_str());
  std::printf("%-34s %9.2f %10s %12ld\n", "range_downloader x4, quarter size", small_run.seconds,
              "", small_run.peak_kib);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nbest of %d runs each\n", kRounds);
  std::printf("%-34s %9.2f %9.2f %9.2f\n", "seconds, no cap (self curl aria2c)", results[0][0].seconds,
              results[0][1].seconds, results[0][2].seconds);
  std::printf("%-34s %9.2f %9.2f %9.2f\n", "seconds, capped (self curl aria2c)", results[1][0].seconds,
              results[1][1].seconds, results[1][2].seconds);
  std::printf("\nratios (time; below 1 means this downloader is faster)\n");
  std::printf("  capped:   downloader / aria2c          %.2f   (goal <= 1.00)\n",
              ratio(results[1][0].seconds, results[1][2].seconds));
  std::printf("  capped:   curl -o / downloader (speed-up) %.2f   (goal >= 3.50)\n",
              ratio(results[1][1].seconds, results[1][0].seconds));
  std::printf("  no cap:   downloader / curl -o         %.2f   (goal <= 1.30)\n",
              ratio(results[0][0].seconds, results[0][1].seconds));
  std::printf("  no cap:   downloader / aria2c          %.2f\n",
              ratio(results[0][0].seconds, results[0][2].seconds));
  std::printf("  md5:      file_md5 / md5sum            %.2f   (goal <= 1.10; CPU time %.2f)\n",
              ratio(md5_self.seconds, md5_tool.seconds),
              ratio(md5_self.cpu_seconds, md5_tool.cpu_seconds));
  std::printf("  memory:   peak full / peak quarter size %.2f   (goal: flat, about 1)\n",
              ratio(double(results[0][0].peak_kib), double(small_run.peak_kib)));
  return 0;
}
