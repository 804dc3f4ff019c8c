#ifndef TESTS_WALLPAPER_CRASH_MINIDUMP_READER_H_
#define TESTS_WALLPAPER_CRASH_MINIDUMP_READER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crash_test {

// A minidump file read back for checks. Written independently of the writer: every offset and
// size is checked against the file, and a malformed dump is an error, not a crash.
struct DumpContext {
  std::uint32_t flags = 0;
  std::uint64_t rsp = 0;
  std::uint64_t rip = 0;
  std::uint64_t rbp = 0;
};

struct DumpThread {
  std::uint32_t id = 0;
  std::uint64_t stack_start = 0;
  std::string stack;  // the stack's bytes
  DumpContext context;
};

struct DumpModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;      // UTF-8
  std::string build_id;  // lower-case hex, empty when the module has none
};

struct DumpMemory {
  std::uint64_t start = 0;
  std::string bytes;
};

struct Minidump {
  std::uint32_t version = 0;
  std::vector<std::uint32_t> stream_types;
  // System information.
  std::uint16_t processor_architecture = 0;
  std::uint32_t platform_id = 0;
  std::uint8_t processor_count = 0;
  std::string os_description;
  // Misc information.
  std::optional<std::uint32_t> process_id;
  // Exception stream.
  bool has_exception = false;
  std::uint32_t exception_thread = 0;
  std::uint32_t exception_code = 0;
  std::uint64_t exception_address = 0;
  DumpContext exception_context;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;
  std::string linux_maps;
};

// Parses |bytes|. Returns false and sets |error| when the file is not a well-formed minidump.
bool ParseMinidump(const std::string& bytes, Minidump* dump, std::string* error);

}  // namespace crash_test

#endif  // TESTS_WALLPAPER_CRASH_MINIDUMP_READER_H_
