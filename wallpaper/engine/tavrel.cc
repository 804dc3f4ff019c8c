/*
 * Keeps the engine's requested state and writes a log line for each call. Starting a wallpaper
 * first checks that the path opens for reading and is not a folder. On success it stores the path
 * and a running flag in a heap State guarded by a mutex, which the constructor creates and the
 * destructor deletes. Each public call then hands a line to Record, which opens the log target
 * anew, appends the line with one write and closes it again.
 */
#include "tavrel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Encodes each wide character as UTF-8. Surrogate values (0xD800 to 0xDFFF) and values above
// 0x10FFFF become '?'. Example: 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) followed by 0xA9 (0x80 |
// (0xE9 & 0x3F)).
std::string ToUtf8(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c >= 0xD800 && c <= 0xDFFF) c = '?';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

// Appends one line with a single write, so lines from several threads or processes stay whole.
void Record(const std::string& line) {
  std::string text = "[Ombrisk] " + line + "\n";
  // The variable is read again on every line, so a change to it applies from the next call.
  const char* file = std::getenv("OMBRISK_LOG");
  int fd = file != nullptr && *file != '\0'
               ? open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
               : STDERR_FILENO;
  // When the log file cannot be opened, the line is dropped.
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  if (fd != STDERR_FILENO) close(fd);
}

}  // namespace

struct Tavrel::State {
  std::mutex lock;
  // Stored in UTF-8, as ToUtf8 gives it.
  std::string shown;  // the wallpaper's path while one is shown
  bool running = false;
  bool full_screen_pause = false;
  bool maximize_pause = false;
};

Tavrel::Tavrel() : state_(new State) { Record("construct"); }

Tavrel::~Tavrel() {
  Record("destroy");
  delete state_;
}

int Tavrel::StartWallpaer(tagWallpaperType type, const wchar_t* path, int volume, int quality) {
  std::string file = path != nullptr ? ToUtf8(path) : std::string();
  int result = 0;
  if (file.empty()) {
    result = EINVAL;
  } else {
    // The check runs outside the lock, so two starts at once may check in parallel; the last one
    // to take the lock wins.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
      result = errno;
    } else {
      // If fstat fails, the start still counts as successful.
      if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) result = EISDIR;
      close(fd);
    }
  }
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // A failed start leaves the previously shown path and running flag as they were.
    if (result == 0) {
      state_->shown = file;
      state_->running = true;
    }
  }
  // Logged on failure as well, with the path after conversion to UTF-8.
  Record("start type=" + std::to_string(type) + " volume=" + std::to_string(volume) +
         " quality=" + std::to_string(quality) + " result=" + std::to_string(result) +
         " path=" + file);
  return result;
}

int Tavrel::StopWallpaer() {
  int result;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The state is cleared either way; only the return value tells whether a wallpaper was shown.
    result = state_->running ? 0 : 1;
    state_->running = false;
    state_->shown.clear();
  }
  Record("stop result=" + std::to_string(result));
  return result;
}

void Tavrel::SetFullScreenAutoPause(bool on) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->full_screen_pause = on;
  }
  Record(std::string("full-screen auto-pause=") + (on ? "1" : "0"));
}

void Tavrel::SetMaximizeAutoPause(bool on) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->maximize_pause = on;
  }
  Record(std::string("maximize auto-pause=") + (on ? "1" : "0"));
}
