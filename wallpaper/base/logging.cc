#include "base/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <streambuf>
#include <vector>

#include "base/strings.h"
#include "platform/append_file.h"
#include "platform/debug_output.h"
#include "platform/local_time.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/thread_id.h"

namespace zarn {
namespace base {
namespace {

// The process-wide registry and levels. It is created on first use (at the latest during static
// initialisation, see below) and never destroyed: threads that still log while the process exits
// find a valid lock and, once the registry has been emptied, nothing to write to.
struct LoggingState {
  struct Entry {
    LogSink* sink;
    std::int32_t level;
  };
  std::recursive_mutex registry_lock;
  std::vector<Entry> registry;
  std::atomic<std::int32_t> echo_level{static_cast<std::int32_t>(LogLevel::Sensitive)};
  std::atomic<std::int32_t> min_level{0};
};

LoggingState& State() {
  static LoggingState* const state = new LoggingState;
  return *state;
}

// Empties the registry at process exit, after the file sink has ended (its exit handler is
// registered later, so it runs earlier).
struct RegistryCleanup {
  RegistryCleanup() { State(); }
  ~RegistryCleanup() {
    LoggingState& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.registry_lock);
    state.registry.clear();
  }
};
RegistryCleanup g_registry_cleanup;

const char* LevelLabel(std::int32_t level) {
  switch (level) {
    case 0: return "[SENSITIVE] ";
    case 1: return "[VERBOSE] ";
    case 2: return "[INFO] ";
    case 3: return "[WARNING] ";
    case 4: return "[ERROR] ";
    default: return "";
  }
}

// The text after the later of the last '/' and the last '\'.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void Echo(const std::string& line) {
  platform::DebugOutput(line.c_str());
  platform::WriteStandardError(line.data(), line.size());
}

// Size limit and check interval of the file sink; only tests change them.
std::atomic<std::uint64_t> g_size_limit{LoggingFileSinkWin::kSizeLimit};
std::atomic<std::uint32_t> g_check_interval{LoggingFileSinkWin::kCheckInterval};

// Per-thread indentation depth of the file sink's lines (0 to 99).
thread_local int t_indentation = 0;

constexpr std::size_t kFormatStep = 512;

// Formats into a heap buffer of 512 bytes, grown in steps of 512 bytes until the text fits.
// Returns an empty pointer when memory runs out or the formatter fails.
std::unique_ptr<char[]> FormatGrowing(const char* format, va_list arguments) {
  std::size_t size = kFormatStep;
  for (;;) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) return nullptr;
    va_list copy;
    va_copy(copy, arguments);
    HRESULT result = FormatToBufferV(buffer.get(), size, format, copy);
    va_end(copy);
    if (result == kResultOk) return buffer;
    if (result != kResultInsufficientBuffer) return nullptr;
    // Ask for the full length so that a long text takes one more step, not thousands; the size
    // stays a multiple of the step.
    va_copy(copy, arguments);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return nullptr;
    std::size_t wanted = (static_cast<std::size_t>(needed) / kFormatStep + 1) * kFormatStep;
    std::size_t next = size + kFormatStep;
    size = wanted > next ? wanted : next;
    if (size > 2147483647u) return nullptr;
  }
}

std::unique_ptr<char[]> FormatGrowing(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::unique_ptr<char[]> FormatGrowing(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::unique_ptr<char[]> result = FormatGrowing(format, arguments);
  va_end(arguments);
  return result;
}

// The compiler's build date with single spaces ("Jan 5 2024", not "Jan  5 2024").
std::string BuildDate() {
  std::string date = __DATE__;
  std::string::size_type pos;
  while ((pos = date.find("  ")) != std::string::npos) date.erase(pos, 1);
  return date;
}

}  // namespace

LogSink::~LogSink() = default;

bool LogIsOn(LogLevel level) {
  return static_cast<std::int32_t>(level) >= State().min_level.load(std::memory_order_relaxed);
}

void AddLogSink(LogSink* sink) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.registry_lock);
  state.registry.push_back({sink, static_cast<std::int32_t>(LogLevel::Info)});
  std::int32_t lowest = state.echo_level.load();
  for (const LoggingState::Entry& entry : state.registry) {
    if (entry.level < lowest) lowest = entry.level;
  }
  state.min_level.store(lowest);
}

std::ostream& GetNoopStream() {
  class NoopStreamBuf : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  };
  // Never destroyed, so that a thread may still write into it while the process exits.
  static NoopStreamBuf* const buffer = new NoopStreamBuf;
  static std::ostream* const stream = new std::ostream(buffer);
  return *stream;
}

struct LogMessage::Record {
  std::ostringstream text;
  std::int32_t level = 0;
  bool discard = false;
};

LogMessage::LogMessage(const char* file, int line, LogLevel level) : record_(new Record) {
  LoggingState& state = State();
  record_->level = static_cast<std::int32_t>(level);
  if (record_->level < state.echo_level.load(std::memory_order_relaxed)) {
    std::lock_guard<std::recursive_mutex> lock(state.registry_lock);
    record_->discard = state.registry.empty();
  }
  if (record_->discard) return;

  platform::LocalTime now = platform::LocalTimeNow();
  char time_text[512];
  FormatToBuffer(time_text, sizeof(time_text), "%04d/%02d/%02d %02u:%02u:%02u:%03u", now.year,
                 now.month, now.day, static_cast<unsigned>(now.hour),
                 static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                 static_cast<unsigned>(now.milliseconds));
  std::ostringstream& out = record_->text;
  out << '[' << time_text << "] ";
  out << '[' << platform::CurrentThreadId() << "] ";
  out << LevelLabel(record_->level);
  if (file != nullptr) out << '(' << BaseName(file) << ':' << line << "): ";
}

LogMessage::~LogMessage() {
  if (record_->discard) {
    delete record_;
    return;
  }
  record_->text << '\n';
  record_->text.flush();
  const std::string line = record_->text.str();
  LoggingState& state = State();
  if (record_->level >= state.echo_level.load(std::memory_order_relaxed)) Echo(line);
  std::lock_guard<std::recursive_mutex> lock(state.registry_lock);
  for (const LoggingState::Entry& entry : state.registry) {
    if (record_->level >= entry.level) entry.sink->Write(line);
  }
  delete record_;
}

std::ostream& LogMessage::stream() {
  return record_->discard ? GetNoopStream() : static_cast<std::ostream&>(record_->text);
}

// ---------------------------------------------------------------------------------------------
// LoggingFileSinkWin

LoggingFileSinkWin::LoggingFileSinkWin() = default;

LoggingFileSinkWin::~LoggingFileSinkWin() { End(); }

namespace {
std::atomic<LoggingFileSinkWin*> g_file_sink{nullptr};
}  // namespace

LoggingFileSinkWin* LoggingFileSinkWin::Instance() {
  // Created once and never freed: the footer is written by an exit handler, and threads that
  // still log during exit then reach an ended sink that drops their lines.
  static LoggingFileSinkWin* const instance = [] {
    LoggingFileSinkWin* sink = new LoggingFileSinkWin;
    g_file_sink.store(sink);
    std::atexit(&LoggingFileSinkWin::EndAtExit);
    return sink;
  }();
  if (instance->opened_.load() == 0) {
    if (!instance->ended_.load()) instance->OpenFile();
  } else {
    instance->CountAndRotate();
  }
  return instance;
}

void LoggingFileSinkWin::EndAtExit() {
  LoggingFileSinkWin* sink = g_file_sink.load();
  if (sink != nullptr) sink->End();
}

void LoggingFileSinkWin::SetLimitsForTesting(std::uint64_t size_limit,
                                             std::uint32_t check_interval) {
  g_size_limit.store(size_limit);
  g_check_interval.store(check_interval);
}

std::string LoggingFileSinkWin::FileNameFor(const std::string& executable, int number) {
  if (executable.empty()) return std::string();
  std::string::size_type slash = executable.rfind(platform::kPathSeparator);
  std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string::size_type dot = executable.rfind('.');
  // Only a dot inside the file name (and not its first character) starts an extension.
  std::string base = dot != std::string::npos && dot > name_start ? executable.substr(0, dot)
                                                                  : executable;
  char suffix[32];
  FormatToBuffer(suffix, sizeof(suffix), "_log%02d.txt", number);
  return base + suffix;
}

void LoggingFileSinkWin::OpenFile() {
  std::lock_guard<std::recursive_mutex> lock(file_lock_);
  if (opened_.load() != 0 || ended_.load()) return;
  t_indentation = 0;

  const std::string executable = platform::ExecutablePath();
  int last = 0;
  while (last < 10000 && platform::PathExists(FileNameFor(executable, last + 1))) ++last;
  int number = 1;
  if (last != 0) {
    std::uint64_t size = 0;
    if (!platform::FileSizeAt(FileNameFor(executable, last), &size)) {
      number = 0;
    } else if (size >= g_size_limit.load()) {
      number = last + 1;
    } else {
      number = last;
    }
  }
  if (number > 3) {
    number = 1;
    platform::RemoveFileAt(FileNameFor(executable, 1));
  }
  current_number_ = number;

  platform::Error error;
  file_ = platform::AppendFile::Open(FileNameFor(executable, number), &error);
  if (!file_) return;
  opened_.store(1);

  AppendText("\r\n\r\n%s\r\n", std::string(80, '=').c_str());
  platform::LocalTime now = platform::LocalTimeNow();
  AppendText(
      "Log is started on %04u-%02u-%02u, at %02u:%02u:%02u:%03u, executable: %s (PID: 0x%08x), "
      "compile time : %s %s.\r\n",
      static_cast<unsigned>(now.year), static_cast<unsigned>(now.month),
      static_cast<unsigned>(now.day), static_cast<unsigned>(now.hour),
      static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
      static_cast<unsigned>(now.milliseconds), executable.c_str(),
      static_cast<unsigned>(platform::CurrentProcessId()), BuildDate().c_str(), __TIME__);
}

void LoggingFileSinkWin::CountAndRotate() {
  const std::uint32_t interval = g_check_interval.load();
  write_counter_.fetch_add(1);
  if (write_counter_.load() < interval) return;
  std::lock_guard<std::mutex> rotation(rotation_lock_);
  if (write_counter_.load() < interval) return;
  {
    std::lock_guard<std::recursive_mutex> lock(file_lock_);
    std::uint64_t size = 0;
    // Without an open file there is no size to compare: appends reopen the current file.
    if (!ended_.load() && file_ && file_->Size(&size) && size > g_size_limit.load()) {
      file_->FlushToDevice();
      file_.reset();
      int next = current_number_ + 1;
      if (next > 3) next = 1;
      current_number_ = next;
      const std::string name = FileNameFor(platform::ExecutablePath(), next);
      platform::RemoveFileAt(name);
      platform::Error error;
      file_ = platform::AppendFile::Open(name, &error);
    }
  }
  write_counter_.store(0);
}

void LoggingFileSinkWin::ReopenCurrent() {
  platform::Error error;
  file_ = platform::AppendFile::Open(FileNameFor(platform::ExecutablePath(), current_number_),
                                     &error);
}

void LoggingFileSinkWin::AppendText(const char* format, ...) {
  if (opened_.load() == 0) return;
  va_list arguments;
  va_start(arguments, format);
  std::unique_ptr<char[]> text = FormatGrowing(format, arguments);
  va_end(arguments);
  if (!text) return;

  std::lock_guard<std::recursive_mutex> lock(file_lock_);
  // The footer may have been written while this thread waited for the lock.
  if (opened_.load() == 0) return;
  int depth = t_indentation;
  if (depth < 0) depth = 0;
  if (depth > 99) depth = 99;
  char prefix[100];
  for (int i = 0; i < depth; ++i) prefix[i] = ' ';
  prefix[depth] = '\0';
  std::unique_ptr<char[]> whole = FormatGrowing("%s%s", prefix, text.get());
  if (!whole) return;
  if (!file_) ReopenCurrent();
  if (!file_) return;
  file_->Append(whole.get(), std::strlen(whole.get()));
  file_->FlushToDevice();
}

void LoggingFileSinkWin::Write(const std::string& line) {
  Instance();
  AppendText("%s", line.c_str());
}

void LoggingFileSinkWin::End() {
  std::lock_guard<std::recursive_mutex> lock(file_lock_);
  if (ended_.exchange(true)) return;
  if (opened_.load() != 0) {
    AppendText("Log finished.\r\n");
    file_.reset();
    opened_.store(0);
  }
}

}  // namespace base
}  // namespace zarn
