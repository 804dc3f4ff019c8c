// Prints how long writing one minidump of this process takes and how large it is, with a few
// idle threads blocked in the kernel (as the host's pipe threads are). The dump file is
// write-through, so the figure includes the disk.
//
//   crash_dump_bench [FOLDER] [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/crash_handler.h"
#include "platform/minidump.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back([&] {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return done; });
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<double> ms;
  long long size = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string path = folder + "/crash_dump_bench_" + std::to_string(getpid()) + ".dmp";
    std::wstring wide = platform::Utf8ToWide(path);
    auto start = std::chrono::steady_clock::now();
    platform::DumpFile file = platform::CreateDumpFile(wide.c_str());
    if (file == platform::kInvalidDumpFile) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 1;
    }
    platform::MiniDumpWriteDump(file, platform::CurrentThreadIdSignalSafe(), nullptr);
    platform::CloseDumpFile(file);
    auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    struct stat info;
    if (stat(path.c_str(), &info) == 0) size = info.st_size;
    unlink(path.c_str());
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  wake.notify_all();
  for (auto& t : idle) t.join();

  std::sort(ms.begin(), ms.end());
  std::printf("minidump of %zu threads: median %.2f ms, min %.2f ms, max %.2f ms, %lld bytes (%d rounds, %s)\n",
              idle.size() + 1, ms[ms.size() / 2], ms.front(), ms.back(), size, rounds,
              folder.c_str());
  return 0;
}
