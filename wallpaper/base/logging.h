#ifndef WALLPAPER_BASE_LOGGING_H_
#define WALLPAPER_BASE_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace platform {
class AppendFile;
}

namespace zarn {
namespace base {

// Severity of a message; a higher value is more severe. Other values are allowed and are
// written without a label.
enum class LogLevel : std::int32_t {
  Sensitive = 0,
  Verbose = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
};

// Returns true when some output (the echo or a registered sink) may accept |level|. A single
// comparison without a lock: test it before building a message.
bool LogIsOn(LogLevel level);

// Receives finished lines. Sinks are registered with AddLogSink and never removed.
class LogSink {
 public:
  virtual ~LogSink();
  // Takes one finished line, including its line end. Calls are serialised by the registry lock.
  virtual void Write(const std::string& line) = 0;
};

// Registers |sink| (not owned; it must outlive every later message) at level Info: it gets the
// lines of messages at Info and above. Any thread may call it.
void AddLogSink(LogSink* sink);

// One message: opened with its source position and level, filled through stream(), and on
// destruction finished with a line end, echoed to the debugger output and standard error, and
// handed to every sink whose level admits it. Use it through ZARN_LOG.
//
// The line reads "[YYYY/MM/DD hh:mm:ss:mmm] [thread id] [LABEL] (file.cc:12): text\n"; the
// label is left out for levels outside LogLevel, the source part when |file| is null.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogLevel level);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // The stream to write the message's text into (a no-op stream when nothing would accept it).
  std::ostream& stream();

 private:
  struct Record;
  Record* record_;
};

// Returns a process-wide stream that drops everything written into it.
std::ostream& GetNoopStream();

// The file sink: appends lines to "<executable name>_log01.txt" .. "_log03.txt" beside the
// executable, each line flushed to the storage device before Write returns. A header starts
// every opening of a file, "Log finished." ends it at process exit. Files rotate when the one
// in use grows past kSizeLimit, checked once every kCheckInterval accesses.
class LoggingFileSinkWin : public LogSink {
 public:
  static constexpr std::uint64_t kSizeLimit = 20971520;  // bytes
  static constexpr std::uint32_t kCheckInterval = 8000;  // accesses between size checks

  // Returns the one file sink, creating it on first use. While no file is open it tries to open
  // one (and write the header); once open, it counts the access and rotates when due.
  // Any thread may call it.
  static LoggingFileSinkWin* Instance();

  ~LoggingFileSinkWin() override;

  // Appends |line| to the current file. Lines after the sink has ended at exit are dropped.
  void Write(const std::string& line) override;

  // For tests only: replaces the size limit and the check interval of the running sink.
  static void SetLimitsForTesting(std::uint64_t size_limit, std::uint32_t check_interval);

  // Returns the log file name for |number| (1 to 3; 0 in one failure case) beside |executable|:
  // the executable's file name without its extension, followed by "_logNN.txt". Empty when
  // |executable| is empty.
  static std::string FileNameFor(const std::string& executable, int number);

 private:
  LoggingFileSinkWin();
  static void EndAtExit();

  void OpenFile();
  void CountAndRotate();
  void AppendText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void End();
  // Opens the current number's file again after a rotation could not open it. File lock held.
  void ReopenCurrent();

  std::unique_ptr<platform::AppendFile> file_;
  std::recursive_mutex file_lock_;
  std::mutex rotation_lock_;
  std::atomic<std::int32_t> opened_{0};
  std::atomic<bool> ended_{false};
  int current_number_ = 0;
  std::atomic<std::uint32_t> write_counter_{0};
};

// Makes the conditional operator of ZARN_LOG yield void on both branches.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace base
}  // namespace zarn

// The logging statement: ZARN_LOG(Info) << "text " << 42;
// Nothing is allocated or formatted when LogIsOn(level) is false. ZARN_LOG_AT takes any
// LogLevel expression (evaluated twice).
#define ZARN_LOG_AT(level)                                 \
  !::zarn::base::LogIsOn(level)                            \
      ? (void)0                                            \
      : ::zarn::base::LogMessageVoidify() &                \
            ::zarn::base::LogMessage(__FILE__, __LINE__, (level)).stream()
#define ZARN_LOG(severity) ZARN_LOG_AT(::zarn::base::LogLevel::severity)

#endif  // WALLPAPER_BASE_LOGGING_H_
