/*
 * Tests the logging facility. In this process, a sink that records lines into memory checks how
 * LogMessage formats lines and filters levels, and how log file names are built. The file sink is
 * tested through a child program copied into a temporary folder, because the sink writes its
 * numbered files beside the running executable and the footer is written only when the process
 * exits. Each child run is one process start, and the tests read the numbered files it leaves.
 */
#include "base/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zarn::base {
namespace {

using test_support::FileExists;
using test_support::ReadFile;
using test_support::TempDir;

// ---------------------------------------------------------------------------------------------
// Messages and the registry, in this process, through a recording sink.

class RecordingSink : public LogSink {
 public:
  // Writes can come from many threads, so the list is guarded by the mutex.
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Hands over the lines collected so far, so each check sees only the lines written since the
  // previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Registered once per process: the registry keeps its sinks for the life of the process.
RecordingSink& Recorder() {
  // The lambda runs once, on first use, so the sink is added to the registry only once and is
  // never deleted.
  static RecordingSink* sink = [] {
    auto* s = new RecordingSink;
    AddLogSink(s);
    return s;
  }();
  return *sink;
}

// Matches the start of every message line: a date, a time with milliseconds, and the writing
// thread's id, each in square brackets.
const char kPrefix[] = R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}\] \[\d+\] )";

// Levels 2, 3 and 4 get INFO, WARNING and ERROR labels and level 5 gets none. The source part
// keeps only the text after the last '/' or '\', and a null file drops the part. Levels 0 and 1
// never reach the recording sink.
TEST(LogMessageTest, LineFormatLevelsAndSourcePart) {
  RecordingSink& sink = Recorder();
  sink.Take();
  struct Case {
    const char* file;
    int level;
    bool reaches_sink;
    std::string expected;  // after the time and thread parts
  };
  const Case kCases[] = {
      {"/src/wallpaper/host/main.cc", 2, true, R"(\[INFO\] \(main\.cc:7\): text 42\n$)"},
      {"src/a.cc", 3, true, R"(\[WARNING\] \(a\.cc:7\): text 42\n$)"},
      {"a.cc", 4, true, R"(\[ERROR\] \(a\.cc:7\): text 42\n$)"},
      {"a.cc", 5, true, R"(\(a\.cc:7\): text 42\n$)"},  // no label
      {nullptr, 2, true, R"(\[INFO\] text 42\n$)"},      // no source part
      {"c:/x\\y/z.cc", 2, true, R"(\[INFO\] \(z\.cc:7\): text 42\n$)"},
      {"c:\\x/y\\w/v.cc", 2, true, R"(\[INFO\] \(v\.cc:7\): text 42\n$)"},
      {"c:\\x\\y/u.cc", 2, true, R"(\[INFO\] \(u\.cc:7\): text 42\n$)"},
      {"dir/", 2, true, R"(\[INFO\] \(:7\): text 42\n$)"},
      {"a.cc", 1, false, ""},  // Verbose: below the sink's level
      {"a.cc", 0, false, ""},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    { LogMessage(c.file, 7, static_cast<LogLevel>(c.level)).stream() << "text " << 42; }
    std::vector<std::string> lines = sink.Take();
    if (!c.reaches_sink) {
      EXPECT_TRUE(lines.empty()) << "case " << i;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << "case " << i;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(kPrefix + c.expected)))
        << "case " << i << ": " << lines[0];
  }
  { LogMessage("a.cc", 1, LogLevel::Info).stream() << "thread"; }
  std::vector<std::string> lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  // The thread part is the kernel thread id of the writer, checked against gettid.
  EXPECT_NE(lines[0].find("] [" + std::to_string(gettid()) + "] "), std::string::npos) << lines[0];
}

// With level -1 no output accepts the line, so the streamed operands are never evaluated, while an
// accepted level evaluates them once.
TEST(LogMessageTest, StatementSkipsWorkWhenNoOutputAcceptsTheLevel) {
  Recorder();
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ZARN_LOG_AT(static_cast<LogLevel>(-1)) << count();
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(LogIsOn(static_cast<LogLevel>(-1)));
  EXPECT_TRUE(LogIsOn(LogLevel::Sensitive));
  ZARN_LOG(Info) << count();
  EXPECT_EQ(evaluated, 1);
  // Takes the Info line so it does not leak into later checks.
  ASSERT_EQ(Recorder().Take().size(), 1u);
  // Whatever goes into the no-op stream vanishes without failing the stream.
  GetNoopStream() << "gone" << 12;
  EXPECT_TRUE(GetNoopStream().good());
}

// Only the extension after the last dot of the file name is replaced, never a dot in a folder
// name. A leading-dot name such as ".hidden" keeps its name, the number is always two digits, and
// an empty executable gives an empty name.
TEST(LogMessageTest, LogFileNameReplacesOnlyTheFileNamesExtension) {
  struct Case {
    std::string executable;
    int number;
    std::string expected;
  };
  const Case kCases[] = {
      {"/opt/app/Brisova", 1, "/opt/app/Brisova_log01.txt"},
      {"/opt/app/Brisova.exe", 2, "/opt/app/Brisova_log02.txt"},
      {"/opt/app.d/Brisova", 3, "/opt/app.d/Brisova_log03.txt"},
      {"/opt/app.d/Brisova.bin.exe", 1, "/opt/app.d/Brisova.bin_log01.txt"},
      {"/opt/app/.hidden", 1, "/opt/app/.hidden_log01.txt"},
      {"/opt/app/Brisova", 0, "/opt/app/Brisova_log00.txt"},
      {"/opt/app/Brisova", 12, "/opt/app/Brisova_log12.txt"},
      {"", 1, ""},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(LoggingFileSinkWin::FileNameFor(kCases[i].executable, kCases[i].number),
              kCases[i].expected)
        << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The file sink, through a copy of a small logging program placed in a temporary folder (log
// files lie beside the executable). Each run is one process: its exit writes the footer.

constexpr std::uint64_t kLimit = LoggingFileSinkWin::kSizeLimit;

// The logging program is built beside this test program.
std::string ChildProgram() {
  // /proc/self/exe resolves to this test program, whose folder also holds the child program.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
         "wallpaper_base_log_child";
}

// Copies the logging program to |folder|/|name| and returns the copy's path.
std::string PlaceProgram(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  std::string target = folder + "/" + name;
  // Overwriting lets the same target name be placed again.
  std::filesystem::copy_file(ChildProgram(), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

// The program path becomes argv[0], and a run that takes more than 120 seconds is stopped.
test_support::ProcessResult RunChild(const std::string& program, std::vector<std::string> args,
                                std::vector<std::string> env = {}) {
  args.insert(args.begin(), program);
  return test_support::RunProcess(args, env, std::chrono::seconds(120));
}

// The number is padded to two digits, so 3 gives "Brisova_log03.txt".
std::string LogName(const std::string& folder, const std::string& name, int number) {
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "_log%02d.txt", number);
  return folder + "/" + name + suffix;
}

// Splits |text| into lines; each keeps its line end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A final piece without a newline is still kept whole: "a\nb" gives "a\n" and "b".
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Searching again from pos + 1 counts overlapping matches too.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

// The separator that starts a freshly begun log file, before the header.
const std::string kRule = "\r\n\r\n" + std::string(80, '=') + "\r\n";
const char kFooter[] = "Log finished.\r\n";

// One run with --levels checks that standard error and the debugger output file both get every
// line, Verbose included, while the log file holds only the rule, the header, the Info line and
// the footer.
TEST(LoggingFileSinkTest, HeaderEchoAndLevelsOfOneRun) {
  TempDir dir;
  std::string program = PlaceProgram(dir.path(), "Brisova");
  std::string debug_file = dir.Join("debug-output.txt");
  auto result = RunChild(program, {"--levels"}, {"DEBUG_OUTPUT_FILE=" + debug_file});
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;

  // Echo: every line goes to standard error and to the debugger output, Verbose included.
  const std::string debug_output = ReadFile(debug_file);
  for (const std::string* echo : {static_cast<const std::string*>(&result.err), &debug_output}) {
    // Dropping the leading '^' lets the prefix match in the middle of the echoed text.
    EXPECT_TRUE(std::regex_search(*echo, std::regex(std::string(kPrefix).substr(1) +
                                                    R"(\[VERBOSE\] \(log_child\.cc:\d+\): verbose-line\n)")))
        << *echo;
    EXPECT_NE(echo->find("[INFO] (log_child.cc:"), std::string::npos) << *echo;
    EXPECT_NE(echo->find("): info-line 42\n"), std::string::npos) << *echo;
  }

  std::string log = ReadFile(LogName(dir.path(), "Brisova", 1));
  // An rfind at position 0 that returns 0 means the log begins with the rule.
  ASSERT_EQ(log.rfind(kRule, 0), 0u) << log;
  std::string expected_header =
      R"(Log is started on \d{4}-\d{2}-\d{2}, at \d{2}:\d{2}:\d{2}:\d{3}, executable: )" +
      std::regex_replace(program, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"( \(PID: 0x[0-9a-f]{8}\), compile time : (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d{4} \d{2}:\d{2}:\d{2}\.\r\n)";
  // After the rule the file must hold exactly the header, one message line and the footer.
  std::vector<std::string> lines = Lines(log.substr(kRule.size()));
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected_header))) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(std::string(kPrefix) + R"(\[INFO\] \(log_child\.cc:\d+\): info-line 42\n)")))
      << lines[1];
  EXPECT_EQ(lines[2], kFooter);
  EXPECT_EQ(log.find("verbose-line"), std::string::npos);
  EXPECT_FALSE(FileExists(LogName(dir.path(), "Brisova", 2)));
}

// Which file a start writes to, given the files left by earlier runs (sizes in bytes).
TEST(LoggingFileSinkTest, StartChoosesTheFileByTheFilesPresent) {
  struct Case {
    const char* name;
    std::map<int, std::uint64_t> present;
    int chosen;
    bool chosen_restarted;  // deleted and started afresh
  };
  const Case kCases[] = {
      {"none present", {}, 1, true},
      {"01 not full", {{1, 1000}}, 1, false},
      {"01 one byte short of the limit", {{1, kLimit - 1}}, 1, false},
      {"01 exactly at the limit", {{1, kLimit}}, 2, true},
      {"01 and 02, 02 not full", {{1, kLimit}, {2, 10}}, 2, false},
      {"01..03, 03 full", {{1, kLimit}, {2, kLimit}, {3, kLimit + 5}}, 1, true},
      {"01..03, 03 not full", {{1, 10}, {2, 10}, {3, 10}}, 3, false},
      {"01 and 03 only, 01 not full", {{1, 10}, {3, kLimit}}, 1, false},
      {"01 and 03 only, 01 full", {{1, kLimit}, {3, 10}}, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string program = PlaceProgram(dir.path(), "Brisova.exe");
    for (const auto& [number, size] : c.present) {
      std::string path = LogName(dir.path(), "Brisova", number);
      test_support::WriteFile(path, "earlier " + std::to_string(number) + "\n");
      // truncate gives each earlier file the exact size of the case, padding it with zero bytes
      // past the short text.
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    auto result = RunChild(program, {"--lines", "1"});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;
    for (int number = 1; number <= 3; ++number) {
      std::string path = LogName(dir.path(), "Brisova", number);
      auto before = c.present.find(number);
      if (number != c.chosen) {
        if (before == c.present.end()) {
          EXPECT_FALSE(FileExists(path)) << number;
        } else {
          EXPECT_EQ(std::filesystem::file_size(path), before->second) << number;
        }
        continue;
      }
      std::string log = ReadFile(path);
      // The bytes of the earlier file that must survive: none when the file was restarted or did
      // not exist, else its whole earlier size.
      std::uint64_t kept = c.chosen_restarted || before == c.present.end() ? 0 : before->second;
      ASSERT_GT(log.size(), kept) << number;
      if (kept > 0) {
        EXPECT_EQ(log.rfind("earlier " + std::to_string(number), 0), 0u);
      }
      std::string added = log.substr(kept);
      EXPECT_EQ(added.rfind(kRule, 0), 0u) << number;
      EXPECT_EQ(Count(added, "Log is started on "), 1u);
      EXPECT_NE(added.find("): t0-0 "), std::string::npos);
      EXPECT_EQ(added.substr(added.size() - std::strlen(kFooter)), kFooter);
    }
  }
}

// Collects the "t<thread>-<index>" keys of message lines, checking that each line is whole.
std::vector<std::string> MessageKeys(const std::string& log, int pad) {
  std::vector<std::string> keys;
  static const std::regex kLine(std::string(kPrefix) + R"(\[INFO\] \(log_child\.cc:\d+\): (t\d+-\d+) (p*)\n)");
  for (const std::string& line : Lines(log)) {
    if (line.back() == '\n' && line.size() >= 2 && line[line.size() - 2] == '\r') continue;
    if (line.find("Log is started") != std::string::npos) continue;
    std::smatch match;
    if (!std::regex_match(line, match, kLine) || match[2].length() != pad) {
      ADD_FAILURE() << "torn or foreign line: " << line;
      continue;
    }
    keys.push_back(match[1]);
  }
  return keys;
}

// Returns the line index after the dash: "t3-17" gives 17.
int KeyIndex(const std::string& key) { return std::stoi(key.substr(key.find('-') + 1)); }

// A size check every 10 writes against a 4,000-byte limit makes the sink rotate while running. The
// test checks that rotated files carry no header, follow 1, 2, 3, 1, and together hold every line
// once, in order.
TEST(LoggingFileSinkTest, RunningRotationMovesOnWithoutHeaderAndWraps) {
  TempDir dir;
  std::string program = PlaceProgram(dir.path(), "Brisova");
  const std::uint64_t limit = 4000;
  const int interval = 10;
  // About 110 bytes a line, so 18,000 bytes: more than three files of at most
  // limit + interval lines each hold, so the cycle comes back to 01 at least once.
  const int total = 165;
  auto result = RunChild(program, {"--limit", "4000", "--interval", "10", "--lines",
                                   std::to_string(total)});
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;

  struct File {
    int number;
    std::string log;
    std::vector<std::string> keys;
  };
  std::vector<File> files;
  for (int number = 1; number <= 3; ++number) {
    std::string log = ReadFile(LogName(dir.path(), "Brisova", number));
    std::vector<std::string> keys = MessageKeys(log, 40);
    ASSERT_FALSE(keys.empty()) << number;
    files.push_back({number, log, keys});
  }
  EXPECT_FALSE(FileExists(LogName(dir.path(), "Brisova", 4)));
  // Sorting by the first index puts the files in the order in which they were written.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return KeyIndex(a.keys.front()) < KeyIndex(b.keys.front());
  });
  // The earliest surviving line, which is later than 0 because the first 01 was overwritten.
  int expected = KeyIndex(files.front().keys.front());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    SCOPED_TRACE("file " + std::to_string(file.number));
    // The first 01, the only file with a header, was deleted when the cycle came back to it.
    EXPECT_EQ(Count(file.log, "Log is started on"), 0u) << "a rotated file has no header";
    EXPECT_EQ(file.log.find(kRule), std::string::npos);
    bool current = i + 1 == files.size();
    EXPECT_EQ(Count(file.log, kFooter), current ? 1u : 0u);
    if (current) {
      EXPECT_EQ(file.log.substr(file.log.size() - std::strlen(kFooter)), kFooter);
    } else {
      // The number after 3 is 1: 3 % 3 + 1 gives 1.
      EXPECT_EQ(files[i + 1].number, file.number % 3 + 1) << "files follow 1, 2, 3, 1";
      // Rotated once the size check saw more than the limit; at most one interval later.
      EXPECT_GT(file.log.size(), limit);
      // Lines are about 110 bytes, so allowing 150 bytes for each of the interval's writes bounds
      // the overshoot past the limit.
      EXPECT_LE(file.log.size(), limit + interval * 150);
    }
    // The line whose access ran the check is the first of the new file: the accesses are
    // counted from 1, so the checks fall on the lines with index 9, 19, 29, ...
    EXPECT_EQ(KeyIndex(file.keys.front()) % interval, interval - 1) << file.keys.front();
    for (const std::string& key : file.keys) EXPECT_EQ(KeyIndex(key), expected++);
  }
  // After the last file the running index must reach 165, so no line is lost at the end.
  EXPECT_EQ(expected, total);
}

// A rotation into 02 fails while a folder stands there. After thread 0's 40th line the folder is
// removed, and the next rotation reaches the file.
TEST(LoggingFileSinkTest, RotationThatCannotOpenItsFileRecoversWhenItCan) {
  TempDir dir;
  std::string program = PlaceProgram(dir.path(), "Brisova");
  // A folder in place of "_log02.txt" makes the rotation's delete and open fail.
  std::string blocked = LogName(dir.path(), "Brisova", 2);
  std::filesystem::create_directory(blocked);
  auto result = RunChild(program, {"--limit", "2500", "--interval", "5", "--lines", "60",
                              "--unblock-after", "40", blocked});
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;

  std::vector<std::string> first = MessageKeys(ReadFile(LogName(dir.path(), "Brisova", 1)), 40);
  std::string second_log = ReadFile(blocked);
  std::vector<std::string> second = MessageKeys(second_log, 40);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty()) << "lines after the folder was gone must reach the file";
  // Rotation is due well before the folder goes, so 01 stops taking lines before index 39.
  EXPECT_LT(KeyIndex(first.back()), 39);
  // Lines while the file could not be opened are lost; from the removal on none is.
  EXPECT_EQ(KeyIndex(second.front()), 40);
  EXPECT_EQ(KeyIndex(second.back()), 59);
  EXPECT_EQ(second.size(), 20u);
  EXPECT_EQ(second_log.substr(second_log.size() - std::strlen(kFooter)), kFooter);
}

// A start whose file cannot be opened logs to the echo only, and never blocks.
TEST(LoggingFileSinkTest, UnopenableLogFileLeavesTheEcho) {
  // Opening a FIFO for writing with no reader blocks by default, so this case also checks that the
  // sink does not hang.
  const char* kKinds[] = {"folder", "fifo"};
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    std::string program = PlaceProgram(dir.path(), "Brisova");
    std::string first = LogName(dir.path(), "Brisova", 1);
    if (std::string(kind) == "folder") {
      std::filesystem::create_directory(first);
    } else {
      ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    }
    auto result = RunChild(program, {"--lines", "3"});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;
    // All three lines still reach standard error when no log file can be opened.
    EXPECT_EQ(Count(result.err, "): t0-"), 3u) << result.err;
    EXPECT_FALSE(FileExists(LogName(dir.path(), "Brisova", 2)));
  }
}

// The folder ".v2" has a dot, and the path grows past 300 characters. The test checks that the log
// is named and placed beside the program and that the header shows the full executable path.
TEST(LoggingFileSinkTest, LongPathsAndDottedFoldersKeepTheLogBesideTheProgram) {
  TempDir dir;
  std::string folder = dir.path() + "/app.v2";
  while (folder.size() < 300) folder += "/" + std::string(40, 'd');
  std::string program = PlaceProgram(folder, "Brisova");
  auto result = RunChild(program, {"--lines", "1"});
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;
  std::string log = ReadFile(LogName(folder, "Brisova", 1));
  EXPECT_NE(log.find("): t0-0 "), std::string::npos);
  EXPECT_NE(log.find("executable: " + program + " (PID"), std::string::npos);

  auto listed = RunChild(program, {"--module-directory"});
  // ModuleDirectory ends with a slash.
  EXPECT_EQ(listed.out, folder + "/\n");
}

// Eight threads writing 250 lines each across two rotations must leave every key exactly once.
// Each thread's lines stay in order, and there is one header and one footer across all three
// files.
TEST(LoggingFileSinkTest, EightThreadsLoseTearAndRepeatNoLine) {
  TempDir dir;
  std::string program = PlaceProgram(dir.path(), "Brisova");
  const int threads = 8;
  const int lines = 250;  // 2,000 lines of about 110 bytes: rotates twice, never wraps
  auto result = RunChild(program, {"--limit", "100000", "--interval", "50", "--threads",
                              std::to_string(threads), "--lines", std::to_string(lines)});
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;
  std::set<std::string> seen;
  std::map<int, int> next_index;
  std::string all;
  for (int number = 1; number <= 3; ++number) {
    std::string log = ReadFile(LogName(dir.path(), "Brisova", number));
    ASSERT_FALSE(log.empty()) << number;
    all += log;
    for (const std::string& key : MessageKeys(log, 40)) {
      EXPECT_TRUE(seen.insert(key).second) << "repeated " << key;
      // The thread number lies between 't' and the dash.
      int thread = std::stoi(key.substr(1, key.find('-') - 1));
      EXPECT_EQ(KeyIndex(key), next_index[thread]++) << "out of order " << key;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
  EXPECT_EQ(Count(all, "Log is started on"), 1u);
  EXPECT_EQ(Count(all, kFooter), 1u);
}

// Detached threads keep logging while main returns, and the footer must still be the file's last
// bytes, written once. The test runs three times to catch the race more often.
TEST(LoggingFileSinkTest, FooterEndsTheFileWhileOtherThreadsStillLog) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    std::string program = PlaceProgram(dir.path(), "Brisova");
    auto result = RunChild(program, {"--exit-while-logging", "8", "--pad", "10"});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err.substr(0, 2000);
    std::string log = ReadFile(LogName(dir.path(), "Brisova", 1));
    EXPECT_EQ(Count(log, "Log is started on"), 1u);
    EXPECT_EQ(Count(log, kFooter), 1u);
    ASSERT_GE(log.size(), std::strlen(kFooter));
    EXPECT_EQ(log.substr(log.size() - std::strlen(kFooter)), kFooter)
        << "nothing may follow the footer";
    EXPECT_NE(log.find("): main returns\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarn::base
