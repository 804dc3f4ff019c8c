// Async-signal-safety: everything in this file runs inside a fatal-signal handler, on a small
// alternate stack, while the other threads of the process keep running. It therefore makes raw
// system calls only (syscall(2)), keeps its working state in static buffers, allocates nothing,
// takes no lock and calls no library function that is not async-signal-safe (no stdio, no
// malloc, no locale, no errno-dependent library paths). Memory of the process is never
// dereferenced to copy it: it is handed to write(2) or read through /proc/self/mem, so an
// unmapped page yields an error code instead of a second fault.
#include "platform/minidump.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exception_pointers_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

// ---- The minidump layout (little-endian, packed as the format defines it) ----

constexpr std::uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
// The header keeps zeros here until the very end of MiniDumpWriteDump, so a dump cut short lacks
// the signature and version.
constexpr std::uint32_t kMinidumpVersion = 0xa793;

// Stream types stored in the directory; each is written at most once per dump, and the seven
// listed here fill kStreamCount.
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kMiscInfoStream = 15;
constexpr std::uint32_t kLinuxMapsStream = 0x47670009;

constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformIdLinux = 0x8201;
constexpr std::uint32_t kCvSignatureElf = 0x4270454c;  // "LEpB": code-view record with a build id
constexpr std::uint32_t kMiscInfoProcessId = 1;

// Context flags: the architecture bit plus one bit per register group. FillFaultingContext sets
// all four groups, a blocked thread gets kContextControl only, and a thread with unknown pointers
// the bare architecture bit.
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

// A byte count and an offset from the start of the file (rva); both are 32-bit, so every piece
// must lie in the first 4 GiB of the dump.
struct __attribute__((packed)) MdLocation {
  std::uint32_t data_size;
  std::uint32_t rva;
};

// Appended as zeros first and overwritten through WriteAt at the end; checksum and flags stay
// zero.
struct __attribute__((packed)) MdHeader {
  std::uint32_t signature;
  std::uint32_t version;
  std::uint32_t stream_count;
  std::uint32_t stream_directory_rva;
  std::uint32_t checksum;
  std::uint32_t time_date_stamp;
  std::uint64_t flags;
};
static_assert(sizeof(MdHeader) == 32);

struct __attribute__((packed)) MdDirectory {
  std::uint32_t stream_type;
  MdLocation location;
};
static_assert(sizeof(MdDirectory) == 12);

// start is the address in the process; memory locates the copied bytes in the file.
struct __attribute__((packed)) MdMemoryDescriptor {
  std::uint64_t start;
  MdLocation memory;
};
static_assert(sizeof(MdMemoryDescriptor) == 16);

// Only thread_id, stack and context are filled; suspend count, priorities and teb stay zero.
struct __attribute__((packed)) MdThread {
  std::uint32_t thread_id;
  std::uint32_t suspend_count;
  std::uint32_t priority_class;
  std::uint32_t priority;
  std::uint64_t teb;
  MdMemoryDescriptor stack;
  MdLocation context;
};
static_assert(sizeof(MdThread) == 48);

// Only base, size, name_rva and cv_record are filled; the version block and misc record stay zero.
struct __attribute__((packed)) MdModule {
  std::uint64_t base;
  std::uint32_t size;
  std::uint32_t checksum;
  std::uint32_t time_date_stamp;
  std::uint32_t name_rva;
  std::uint32_t version_info[13];
  MdLocation cv_record;
  MdLocation misc_record;
  std::uint64_t reserved0;
  std::uint64_t reserved1;
};
static_assert(sizeof(MdModule) == 108);

// code holds the signal number and flags its si_code; parameters and record stay zero.
struct __attribute__((packed)) MdExceptionStream {
  std::uint32_t thread_id;
  std::uint32_t alignment;
  std::uint32_t code;
  std::uint32_t flags;
  std::uint64_t record;
  std::uint64_t address;
  std::uint32_t parameter_count;
  std::uint32_t unused_alignment;
  std::uint64_t parameters[15];
  MdLocation context;
};
static_assert(sizeof(MdExceptionStream) == 168);

struct __attribute__((packed)) MdSystemInfo {
  std::uint16_t processor_architecture;
  std::uint16_t processor_level;
  std::uint16_t processor_revision;
  std::uint8_t processor_count;
  std::uint8_t product_type;
  std::uint32_t major_version;
  std::uint32_t minor_version;
  std::uint32_t build_number;
  std::uint32_t platform_id;
  std::uint32_t csd_version_rva;
  std::uint16_t suite_mask;
  std::uint16_t reserved;
  std::uint32_t vendor_id[3];
  std::uint32_t version_information;
  std::uint32_t feature_information;
  std::uint32_t amd_extended_features;
};
static_assert(sizeof(MdSystemInfo) == 56);

struct __attribute__((packed)) MdMiscInfo {
  std::uint32_t size;
  std::uint32_t flags;
  std::uint32_t process_id;
  std::uint32_t process_create_time;
  std::uint32_t process_user_time;
  std::uint32_t process_kernel_time;
};
static_assert(sizeof(MdMiscInfo) == 24);

struct __attribute__((packed)) MdContextAmd64 {
  std::uint64_t home[6];
  std::uint32_t context_flags;
  std::uint32_t mx_csr;
  std::uint16_t cs, ds, es, fs, gs, ss;
  std::uint32_t eflags;
  std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip;
  std::uint8_t fxsave[512];
  std::uint8_t vector_registers[26 * 16];
  std::uint64_t vector_control;
  std::uint64_t debug_control;
  std::uint64_t last_branch_to_rip;
  std::uint64_t last_branch_from_rip;
  std::uint64_t last_exception_to_rip;
  std::uint64_t last_exception_from_rip;
};
// The asserts pin the offsets a reader expects, e.g. rax at 120: six home slots (48), flags and
// mx_csr (56), six 16-bit segments (68), eflags (72), six debug registers (120).
static_assert(sizeof(MdContextAmd64) == 1232);
static_assert(offsetof(MdContextAmd64, rax) == 120);
static_assert(offsetof(MdContextAmd64, rip) == 248);
static_assert(offsetof(MdContextAmd64, fxsave) == 256);

constexpr int kStreamCount = 7;
constexpr std::size_t kMaxThreads = 1024;
constexpr std::size_t kMaxModules = 1024;
// The x86-64 ABI lets leaf code use 128 bytes below rsp, so each copied stack starts that far
// under the stack pointer.
constexpr std::uint64_t kRedZone = 128;
// Bytes copied upward from sp: 64 KiB for the faulting thread, 16 KiB for the others, cut at the
// end of the stack's mapping.
constexpr std::uint64_t kFaultingStackLimit = 64 * 1024;
constexpr std::uint64_t kOtherStackLimit = 16 * 1024;
constexpr std::size_t kMaxBuildId = 64;

// ---- Raw system calls ----

long RawOpen(const char* path, int flags, int mode = 0) {
  // O_CLOEXEC is always added; the loop retries while the libc syscall wrapper reports -1 with
  // errno EINTR.
  long fd;
  do {
    fd = syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Negative descriptors are ignored, so callers may close the result of a failed open without
// checking.
void RawClose(long fd) {
  if (fd >= 0) syscall(SYS_close, fd);
}

long RawRead(long fd, void* buffer, std::size_t size) {
  long n;
  do {
    n = syscall(SYS_read, fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

long RawPread(long fd, void* buffer, std::size_t size, std::uint64_t offset) {
  long n;
  do {
    n = syscall(SYS_pread64, fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads exactly |size| bytes at |offset|; false on a short read or an error.
bool PreadAll(long fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    long n = RawPread(fd, out, size, offset);
    // A zero return (end of file or of readable memory) also fails, so a truncated header is never
    // parsed half-filled.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint32_t RawGetPid() { return static_cast<std::uint32_t>(syscall(SYS_getpid)); }

std::size_t Length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void Zero(void* data, std::size_t size) {
  // Writing through a volatile pointer keeps the compiler from turning the loop into a memset
  // call.
  auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void Copy(void* to, const void* from, std::size_t size) {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<const unsigned char*>(from);
  // Byte by byte with no alignment needs, so it can read packed data or fields at odd offsets such
  // as dirent records.
  for (std::size_t i = 0; i < size; ++i) d[i] = s[i];
}

// Appends |text| to |out| (capacity |cap|, NUL-terminated); returns the new length.
std::size_t Append(char* out, std::size_t length, std::size_t cap, const char* text) {
  while (*text != '\0' && length + 1 < cap) out[length++] = *text++;
  // Always terminates, even when |text| is cut: e.g. cap 4 and "hello" store "hel".
  out[length] = '\0';
  return length;
}

std::size_t AppendDecimal(char* out, std::size_t length, std::size_t cap, std::uint64_t value) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are copied back reversed; 24 places hold the 20 digits of the
  // largest 64-bit value, and the do-while makes 0 print as "0".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && length + 1 < cap) out[length++] = digits[--n];
  out[length] = '\0';
  return length;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a hexadecimal number (optional "0x") at *cursor and moves past it.
std::uint64_t ParseHex(const char** cursor) {
  const char* p = *cursor;
  // With no digits the result is 0 and the cursor stays just past any "0x"; beyond 16 digits the
  // high bits shift out.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::uint64_t value = 0;
  int digit;
  while ((digit = HexDigit(*p)) >= 0) {
    value = (value << 4) | static_cast<std::uint64_t>(digit);
    ++p;
  }
  *cursor = p;
  return value;
}

std::uint64_t ParseDecimal(const char** cursor) {
  const char* p = *cursor;
  std::uint64_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
  *cursor = p;
  return value;
}

void SkipSpaces(const char** cursor) {
  while (**cursor == ' ' || **cursor == '\t') ++*cursor;
}

void SkipField(const char** cursor) {
  while (**cursor != ' ' && **cursor != '\t' && **cursor != '\0') ++*cursor;
  // Leaves the cursor on the first character of the next field.
  SkipSpaces(cursor);
}

// Reads a text file line by line into a static buffer. Lines longer than the buffer are cut.
class LineReader {
 public:
  // Must run before the first Next on each file; the buffer lives inside the reader and nothing is
  // allocated.
  void Reset(long fd) {
    fd_ = fd;
    start_ = 0;
    end_ = 0;
    eof_ = false;
    skip_rest_ = false;
  }
  // Returns the next line without its line end, or null at the end.
  const char* Next() {
    // The returned pointer points into buffer_ and is valid only until the next call, which may
    // move or overwrite those bytes.
    for (;;) {
      for (std::size_t i = start_; i < end_; ++i) {
        if (buffer_[i] == '\n') {
          buffer_[i] = '\0';
          const char* line = buffer_ + start_;
          start_ = i + 1;
          return line;
        }
      }
      if (start_ > 0) {  // move the partial line to the front
        std::size_t rest = end_ - start_;
        for (std::size_t i = 0; i < rest; ++i) buffer_[i] = buffer_[start_ + i];
        start_ = 0;
        end_ = rest;
      }
      if (end_ == sizeof(buffer_) - 1) {  // over-long line: hand out what fits
        buffer_[end_] = '\0';
        end_ = 0;
        skip_rest_ = true;
        return buffer_;
      }
      // Reads at most the free space minus one byte, keeping room for the terminator written
      // below.
      long n = eof_ ? 0 : RawRead(fd_, buffer_ + end_, sizeof(buffer_) - 1 - end_);
      if (n <= 0) {
        eof_ = true;
        // At end of file a last line without a newline is still returned once; the call after that
        // returns null.
        if (end_ == 0) return nullptr;
        buffer_[end_] = '\0';
        end_ = 0;
        return buffer_;
      }
      end_ += static_cast<std::size_t>(n);
      if (skip_rest_) {  // drop the tail of an over-long line
        std::size_t i = 0;
        while (i < end_ && buffer_[i] != '\n') ++i;
        // No newline anywhere in this read: drop all of it and read more.
        if (i == end_) {
          end_ = 0;
          continue;
        }
        start_ = i + 1;
        skip_rest_ = false;
      }
    }
  }

 private:
  long fd_ = -1;
  // A line longer than 8191 bytes comes out as its first 8191 bytes; the rest up to the next
  // newline is discarded.
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool skip_rest_ = false;
};

// ---- The output file: appends go through one static buffer, so a write-through file sees few
// writes; the header is patched in place at the end ----

class DumpOutput {
 public:
  // Must run before each dump. size_ counts every byte emitted and is the rva of the next byte;
  // used_ counts only bytes still waiting in buffer_.
  void Reset(long fd) {
    fd_ = fd;
    used_ = 0;
    size_ = 0;
    ok_ = true;
  }
  bool ok() const { return ok_; }
  // Cut to 32 bits, the width of every offset in the format.
  std::uint32_t position() const { return static_cast<std::uint32_t>(size_); }

  // Appends |size| bytes and returns where they start.
  std::uint32_t Append(const void* data, std::size_t size) {
    std::uint32_t at = position();
    auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      // Writes only when the buffer is full, so many small appends become few writes of up to 64
      // KiB each.
      if (used_ == sizeof(buffer_)) Flush();
      std::size_t take = sizeof(buffer_) - used_;
      if (take > size) take = size;
      Copy(buffer_ + used_, bytes, take);
      used_ += take;
      size_ += take;
      bytes += take;
      size -= take;
    }
    return at;
  }

  std::uint32_t AppendZeros(std::size_t size) {
    std::uint32_t at = position();
    static const unsigned char kZeros[256] = {};
    while (size > 0) {
      std::size_t take = size < sizeof(kZeros) ? size : sizeof(kZeros);
      Append(kZeros, take);
      size -= take;
    }
    return at;
  }

  void Align(std::size_t alignment) {
    // e.g. size_ 37 and alignment 16: (16 - 5) % 16 = 11 zero bytes bring the position to 48; an
    // aligned position adds nothing.
    std::size_t pad = (alignment - size_ % alignment) % alignment;
    AppendZeros(pad);
  }

  // Appends |size| bytes of this process's memory at |address|. The kernel copies it, so a page
  // that is not readable gives an error, and that page is written as zeros.
  std::uint32_t AppendMemory(std::uint64_t address, std::size_t size) {
    // Flushing first puts the bytes written straight from memory after everything already
    // appended.
    Flush();
    std::uint32_t at = position();
    bool page_by_page = false;
    while (size > 0 && ok_) {
      // The whole range in one write; after an unreadable page, one page at a time.
      constexpr std::uint64_t kPage = 4096;
      std::size_t take = size;
      if (page_by_page) {
        take = static_cast<std::size_t>(kPage - address % kPage);
        if (take > size) take = size;
      }
      // The kernel reads the process memory while copying it into the file; an unmapped address
      // gives an error such as EFAULT instead of a fault here.
      long n = syscall(SYS_write, fd_, reinterpret_cast<const void*>(address), take);
      if (n < 0 && errno == EINTR) continue;
      // The first failure switches to page-sized writes and retries the rest of the range, e.g.
      // address 0x1010 then takes 4096 - 16 = 4080 bytes to reach the page end.
      if (n <= 0 && !page_by_page) {
        page_by_page = true;
        continue;
      }
      // An unreadable page becomes zeros of the same length, so later offsets and the descriptor's
      // size stay right.
      if (n <= 0) {
        AppendZeros(take);
        Flush();
        n = static_cast<long>(take);
      } else {
        // Direct writes bypass buffer_, so only size_ advances.
        size_ += static_cast<std::size_t>(n);
      }
      address += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return at;
  }

  // Copies the rest of the file |fd| into the dump.
  std::uint32_t AppendFile(long fd, std::uint32_t* copied) {
    // Copies until end of file or a read error; |copied| reports only what was actually appended.
    std::uint32_t at = position();
    std::size_t total = 0;
    char chunk[2048];
    long n;
    while ((n = RawRead(fd, chunk, sizeof(chunk))) > 0) {
      Append(chunk, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    *copied = static_cast<std::uint32_t>(total);
    return at;
  }

  // Patches bytes already in the file at |rva| with pwrite, leaving the append position alone; the
  // flush first makes sure the bytes being patched are in the file.
  void WriteAt(std::uint32_t rva, const void* data, std::size_t size) {
    Flush();
    auto* bytes = static_cast<const char*>(data);
    while (size > 0 && ok_) {
      long n = syscall(SYS_pwrite64, fd_, bytes, size, static_cast<off_t>(rva));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
      rva += static_cast<std::uint32_t>(n);
    }
  }

  // A failed write clears ok_ and drops the buffered bytes; later appends still advance size_, and
  // the dump reports failure at the end.
  void Flush() {
    std::size_t done = 0;
    while (done < used_ && ok_) {
      long n = syscall(SYS_write, fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  long fd_ = -1;
  // Part of the static g_out, so this buffer takes no room on the small signal stack.
  unsigned char buffer_[64 * 1024];
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Writes |text| (UTF-8) as a length-prefixed UTF-16 string; returns where it starts.
std::uint32_t AppendString(DumpOutput* out, const char* text) {
  // Static storage, so only one string is converted at a time.
  static std::uint16_t units[4096];
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // Stops while two units and the margin remain, so a surrogate pair always fits; longer text is
  // cut rather than refused.
  while (*p != 0 && count + 2 < sizeof(units) / sizeof(units[0]) - 1) {
    std::uint32_t cp;
    int extra;
    // The lead byte sets the sequence length, e.g. 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xe0) == 0xc0) {
      cp = *p & 0x1f;
      extra = 1;
    } else if ((*p & 0xf0) == 0xe0) {
      cp = *p & 0x0f;
      extra = 2;
    } else if ((*p & 0xf8) == 0xf0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      // An invalid lead byte or a stray continuation byte becomes U+FFFD and uses up just that
      // byte.
      cp = 0xfffd;
      extra = -1;
    }
    ++p;
    for (int i = 0; i < extra; ++i) {
      // The byte that breaks a sequence is not consumed, so the next round decodes it as a lead
      // byte.
      if ((*p & 0xc0) != 0x80) {
        cp = 0xfffd;
        break;
      }
      cp = (cp << 6) | (*p++ & 0x3f);
    }
    // Surrogate code points and values above U+10FFFF become U+FFFD.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    // e.g. U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[count++] = static_cast<std::uint16_t>(0xd800 + (cp >> 10));
      units[count++] = static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      units[count++] = static_cast<std::uint16_t>(cp);
    }
  }
  out->Align(4);
  // The prefix counts bytes without the terminator, e.g. "ab" becomes 4, 'a', 'b', 0, and the
  // returned rva points at the prefix.
  std::uint32_t bytes = static_cast<std::uint32_t>(count * 2);
  std::uint32_t at = out->Append(&bytes, sizeof(bytes));
  out->Append(units, count * 2);
  std::uint16_t terminator = 0;
  out->Append(&terminator, sizeof(terminator));
  return at;
}

// ---- Threads ----

struct ThreadSlot {
  std::uint32_t tid;
  bool faulting;
  bool has_pointers;  // stack and instruction pointers known
  std::uint64_t sp;
  std::uint64_t pc;
  std::uint64_t region_end;  // end of the mapping that holds sp, 0 when not found
  bool in_guard;             // sp lies in an inaccessible mapping
  // stack and context are filled while the dump is written and later copied into the thread list.
  MdMemoryDescriptor stack;
  MdLocation context;
};

// Static arrays so collecting threads allocates nothing; the faulting thread always sits at index
// 0.
ThreadSlot g_threads[kMaxThreads];
std::size_t g_thread_count = 0;

// Reads the stack and instruction pointers of a thread blocked in the kernel from
// /proc/self/task/<tid>/syscall ("nr args... sp pc", or "-1 sp pc"; "running" otherwise).
bool ReadBlockedThreadPointers(std::uint32_t tid, std::uint64_t* sp, std::uint64_t* pc) {
  char path[64];
  // e.g. tid 4321 gives /proc/self/task/4321/syscall.
  std::size_t n = Append(path, 0, sizeof(path), "/proc/self/task/");
  n = AppendDecimal(path, n, sizeof(path), tid);
  Append(path, n, sizeof(path), "/syscall");
  long fd = RawOpen(path, O_RDONLY);
  if (fd < 0) return false;
  char text[256];
  // At most 255 bytes, leaving room for the terminator.
  long got = RawRead(fd, text, sizeof(text) - 1);
  RawClose(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  if (text[0] == 'r') return false;  // "running"
  // The last two fields are sp and pc.
  const char* fields[16];
  int count = 0;
  const char* p = text;
  // Splits on spaces into at most 16 fields; the last two are taken whatever the count, which
  // covers both the long form and the "-1 sp pc" form.
  while (*p != '\0' && *p != '\n' && count < 16) {
    SkipSpaces(&p);
    if (*p == '\0' || *p == '\n') break;
    fields[count++] = p;
    while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
  }
  if (count < 3) return false;
  const char* cursor = fields[count - 2];
  *sp = ParseHex(&cursor);
  cursor = fields[count - 1];
  *pc = ParseHex(&cursor);
  // A zero stack pointer counts as unknown.
  return *sp != 0;
}

void CollectThreads(std::uint32_t faulting_tid, const ExceptionPointers* pointers) {
  g_thread_count = 0;
  // The faulting thread comes first, even if the listing below misses it.
  ThreadSlot& first = g_threads[g_thread_count++];
  Zero(&first, sizeof(first));
  first.tid = faulting_tid;
  first.faulting = true;
  // Without a context the faulting thread keeps no pointers, so later it gets only the
  // architecture flag and no stack.
  if (pointers != nullptr && pointers->context != nullptr) {
    const greg_t* gregs = pointers->context->uc_mcontext.gregs;
    first.has_pointers = true;
    first.sp = static_cast<std::uint64_t>(gregs[REG_RSP]);
    first.pc = static_cast<std::uint64_t>(gregs[REG_RIP]);
  }

  long dir = RawOpen("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return;
  alignas(8) static char entries[4096];
  long n;
  // getdents64 returns the number of bytes filled, 0 once the directory is exhausted.
  while ((n = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0) {
    long offset = 0;
    while (offset < n) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, char name[]
      std::uint16_t record_length;
      Copy(&record_length, entries + offset + 16, sizeof(record_length));
      const char* name = entries + offset + 19;
      offset += record_length;
      // Skips "." and ".." and any name not starting with a digit.
      if (*name < '0' || *name > '9') continue;
      const char* cursor = name;
      auto tid = static_cast<std::uint32_t>(ParseDecimal(&cursor));
      // The faulting thread already holds slot 0; once kMaxThreads slots are used, further threads
      // are dropped.
      if (tid == faulting_tid || g_thread_count == kMaxThreads) continue;
      ThreadSlot& slot = g_threads[g_thread_count++];
      Zero(&slot, sizeof(slot));
      slot.tid = tid;
      slot.has_pointers = ReadBlockedThreadPointers(tid, &slot.sp, &slot.pc);
    }
  }
  RawClose(dir);
}

void FillFaultingContext(const ucontext_t* uc, MdContextAmd64* context) {
  // Reads the registers saved in the signal frame, not the handler's current ones.
  const greg_t* g = uc->uc_mcontext.gregs;
  context->context_flags =
      kContextControl | kContextInteger | kContextSegments | kContextFloatingPoint;
  auto reg = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
  context->rax = reg(REG_RAX);
  context->rcx = reg(REG_RCX);
  context->rdx = reg(REG_RDX);
  context->rbx = reg(REG_RBX);
  context->rsp = reg(REG_RSP);
  context->rbp = reg(REG_RBP);
  context->rsi = reg(REG_RSI);
  context->rdi = reg(REG_RDI);
  context->r8 = reg(REG_R8);
  context->r9 = reg(REG_R9);
  context->r10 = reg(REG_R10);
  context->r11 = reg(REG_R11);
  context->r12 = reg(REG_R12);
  context->r13 = reg(REG_R13);
  context->r14 = reg(REG_R14);
  context->r15 = reg(REG_R15);
  context->rip = reg(REG_RIP);
  context->eflags = static_cast<std::uint32_t>(reg(REG_EFL));
  // cs, gs, fs and ss share one register slot, 16 bits each.
  std::uint64_t segments = reg(REG_CSGSFS);
  context->cs = static_cast<std::uint16_t>(segments & 0xffff);
  context->gs = static_cast<std::uint16_t>((segments >> 16) & 0xffff);
  context->fs = static_cast<std::uint16_t>((segments >> 32) & 0xffff);
  context->ss = static_cast<std::uint16_t>((segments >> 48) & 0xffff);
  // fpregs may be null; fxsave and mx_csr then stay zero from the caller's Zero.
  if (uc->uc_mcontext.fpregs != nullptr) {
    // The signal frame keeps the x87/SSE state in the 512-byte FXSAVE layout, as the format does.
    Copy(context->fxsave, uc->uc_mcontext.fpregs, sizeof(context->fxsave));
    context->mx_csr = uc->uc_mcontext.fpregs->mxcsr;
  }
}

// ---- Modules ----

struct ModuleSlot {
  std::uint64_t base;
  std::uint64_t end;
  std::uint32_t name_rva;
  MdLocation cv_record;
};

// Filled by ScanMappings in the order of /proc/self/maps, which is by address.
ModuleSlot g_modules[kMaxModules];
std::size_t g_module_count = 0;

// Finds the GNU build id of an ELF image. |from_memory|: |fd| is /proc/self/mem and the image is
// mapped at |base|; otherwise |fd| is the image's file. Returns the id's length, 0 when none.
std::size_t FindBuildId(long fd, bool from_memory, std::uint64_t base, unsigned char* id) {
  Elf64_Ehdr header;
  // With |from_memory| the ELF header is read at |base| through /proc/self/mem, otherwise at the
  // start of the file.
  if (!PreadAll(fd, &header, sizeof(header), from_memory ? base : 0)) return 0;
  // Only 64-bit images with the standard program-header size and 1 to 128 headers pass, which
  // keeps the table inside the static array.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 128) {
    return 0;
  }
  static Elf64_Phdr headers[128];
  std::size_t table_size = header.e_phnum * sizeof(Elf64_Phdr);
  if (!PreadAll(fd, headers, table_size, (from_memory ? base : 0) + header.e_phoff)) return 0;
  // Where the image was loaded relative to its link addresses.
  std::uint64_t bias = base;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (headers[i].p_type == PT_LOAD) {
      bias = base - (headers[i].p_vaddr - headers[i].p_offset);
      break;
    }
  }
  static unsigned char notes[4096];
  for (int i = 0; i < header.e_phnum; ++i) {
    const Elf64_Phdr& ph = headers[i];
    if (ph.p_type != PT_NOTE) continue;
    // A note segment longer than 4096 bytes is searched only in its first 4096.
    std::size_t size = ph.p_filesz < sizeof(notes) ? ph.p_filesz : sizeof(notes);
    // In memory a segment sits at bias + p_vaddr; in the file at p_offset.
    std::uint64_t where = from_memory ? bias + ph.p_vaddr : ph.p_offset;
    if (!PreadAll(fd, notes, size, where)) continue;
    // Name and descriptor are padded to the segment's alignment: 8 when it says so, otherwise 4.
    std::size_t align = ph.p_align == 8 ? 8 : 4;
    std::size_t offset = 0;
    while (offset + sizeof(Elf64_Nhdr) <= size) {
      Elf64_Nhdr note;
      Copy(&note, notes + offset, sizeof(note));
      std::size_t name_at = offset + sizeof(note);
      // e.g. namesz 4, descsz 20, align 4: name at offset+12, desc at offset+16, next note at
      // offset+36.
      std::size_t desc_at = name_at + ((note.n_namesz + align - 1) & ~(align - 1));
      std::size_t next = desc_at + ((note.n_descsz + align - 1) & ~(align - 1));
      // A note that runs past the bytes read ends the search of this segment.
      if (desc_at + note.n_descsz > size) break;
      // "GNU" with its NUL is 4 bytes, hence the size check and the 4-byte compare.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes + name_at, "GNU", 4) == 0 && note.n_descsz > 0) {
        // Longer ids are cut to kMaxBuildId bytes.
        std::size_t length = note.n_descsz < kMaxBuildId ? note.n_descsz : kMaxBuildId;
        Copy(id, notes + desc_at, length);
        return length;
      }
      offset = next;
    }
  }
  return 0;
}

bool IsElfImage(long mem_fd, const char* path, std::uint64_t base) {
  unsigned char magic[SELFMAG];
  // When /proc/self/mem can be read at |base| its answer is final; only an unreadable mapping
  // falls back to reading the file by path.
  if (mem_fd >= 0 && PreadAll(mem_fd, magic, sizeof(magic), base)) {
    return std::memcmp(magic, ELFMAG, SELFMAG) == 0;
  }
  long fd = RawOpen(path, O_RDONLY);
  if (fd < 0) return false;
  bool elf = PreadAll(fd, magic, sizeof(magic), 0) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
  RawClose(fd);
  return elf;
}

// Records the module |path| mapped at [base, end) when it is an ELF image.
void AddModule(DumpOutput* out, long mem_fd, const char* path, std::uint64_t base,
               std::uint64_t end) {
  // Mappings that are not ELF images take no slot and write nothing.
  if (g_module_count == kMaxModules || !IsElfImage(mem_fd, path, base)) return;
  ModuleSlot& module = g_modules[g_module_count++];
  module.base = base;
  module.end = end;
  // The name is written into the dump during the scan, before the module list that will refer to
  // it.
  module.name_rva = AppendString(out, path);
  unsigned char id[kMaxBuildId];
  // The notes in memory are tried first, then the file on disk.
  std::size_t length = mem_fd >= 0 ? FindBuildId(mem_fd, true, base, id) : 0;
  if (length == 0) {
    long fd = RawOpen(path, O_RDONLY);
    if (fd >= 0) {
      length = FindBuildId(fd, false, base, id);
      RawClose(fd);
    }
  }
  if (length == 0) {
    module.cv_record = MdLocation{0, 0};
    return;
  }
  out->Align(4);
  // The record is a 4-byte signature followed by the raw id, e.g. a 20-byte id gives a 24-byte
  // record.
  std::uint32_t signature = kCvSignatureElf;
  std::uint32_t at = out->Append(&signature, sizeof(signature));
  out->Append(id, length);
  module.cv_record = MdLocation{static_cast<std::uint32_t>(sizeof(signature) + length), at};
}

// Walks /proc/self/maps once: finds each thread's stack mapping and records the modules.
void ScanMappings(DumpOutput* out) {
  g_module_count = 0;
  long maps = RawOpen("/proc/self/maps", O_RDONLY);
  if (maps < 0) return;
  // May fail; IsElfImage and AddModule then read the files on disk instead.
  long mem_fd = RawOpen("/proc/self/mem", O_RDONLY);
  // Static because its 8 KiB buffer would not fit well on the small alternate signal stack.
  static LineReader reader;
  reader.Reset(maps);
  static char module_path[4096];
  bool in_module = false;
  std::uint64_t module_base = 0, module_end = 0, module_inode = 0;
  // Each line reads "start-end perms offset device inode path", with the path possibly empty.
  while (const char* line = reader.Next()) {
    const char* p = line;
    std::uint64_t start = ParseHex(&p);
    // Lines that do not begin with "start-end" are skipped.
    if (*p != '-') continue;
    ++p;
    std::uint64_t end = ParseHex(&p);
    SkipSpaces(&p);
    bool readable = p[0] == 'r';
    SkipField(&p);  // permissions
    std::uint64_t offset = ParseHex(&p);
    SkipSpaces(&p);
    SkipField(&p);  // device
    std::uint64_t inode = ParseDecimal(&p);
    SkipSpaces(&p);
    const char* path = p;

    for (std::size_t i = 0; i < g_thread_count; ++i) {
      ThreadSlot& t = g_threads[i];
      if (!t.has_pointers) continue;
      if (t.sp >= start && t.sp < end) {
        t.region_end = end;
        // A stack pointer in an inaccessible guard mapping (a stack overflow): the stack proper
        // is the mapping right above it.
        t.in_guard = !readable;
      } else if (t.in_guard && start == t.region_end) {
        t.region_end = end;
        t.in_guard = false;
      }
    }

    // Consecutive mappings of the same file (same inode and path) widen the current module, so one
    // module spans all its adjacent segments.
    if (in_module && inode == module_inode && std::strcmp(path, module_path) == 0) {
      module_end = end;
      continue;
    }
    // Any other mapping ends the current module, recorded only now that its end is known.
    if (in_module) {
      AddModule(out, mem_fd, module_path, module_base, module_end);
      in_module = false;
    }
    // A module starts at a readable mapping of a file at offset 0 with an absolute path; anonymous
    // mappings have inode 0 and never start one.
    if (offset == 0 && inode != 0 && path[0] == '/' && readable &&
        Length(path) < sizeof(module_path)) {
      Append(module_path, 0, sizeof(module_path), path);
      in_module = true;
      module_base = start;
      module_end = end;
      module_inode = inode;
    }
  }
  // The last module has no following line to end it, so it is recorded here.
  if (in_module) AddModule(out, mem_fd, module_path, module_base, module_end);
  RawClose(mem_fd);
  RawClose(maps);
}

// ---- System information ----

std::uint32_t WriteSystemInfo(DumpOutput* out) {
  MdSystemInfo info;
  Zero(&info, sizeof(info));
  info.processor_architecture = kProcessorArchitectureAmd64;
  info.platform_id = kPlatformIdLinux;

  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0 returns the vendor text in ebx, edx, ecx, in that order, which is why vendor_id takes
  // them out of register order.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    info.vendor_id[0] = ebx;
    info.vendor_id[1] = edx;
    info.vendor_id[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    info.version_information = eax;
    info.feature_information = edx;
    // e.g. eax 0x000906EA: family 6, model 0xE widened by 0x9 to 0x9E, stepping 0xA, so level 6
    // and revision 0x9E0A.
    unsigned int family = (eax >> 8) & 0xf;
    unsigned int model = (eax >> 4) & 0xf;
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model |= ((eax >> 16) & 0xf) << 4;
    info.processor_level = static_cast<std::uint16_t>(family);
    info.processor_revision = static_cast<std::uint16_t>((model << 8) | (eax & 0xf));
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) info.amd_extended_features = edx;

  unsigned long mask[16] = {};
  // The call returns how many bytes of the mask it filled; the set bits are the CPUs this process
  // may run on, capped at 255 to fit the byte field.
  long got = syscall(SYS_sched_getaffinity, 0, sizeof(mask), mask);
  unsigned count = 0;
  for (long i = 0; got > 0 && i < got / static_cast<long>(sizeof(unsigned long)); ++i) {
    count += static_cast<unsigned>(__builtin_popcountl(mask[i]));
  }
  info.processor_count = static_cast<std::uint8_t>(count > 255 ? 255 : count);

  // The kernel release gives the version numbers; the whole uname text is the service-pack text.
  static struct {
    // The kernel's utsname layout: six 65-byte fields.
    char sysname[65], nodename[65], release[65], version[65], machine[65], domain[65];
  } names;
  static char description[512];
  description[0] = '\0';
  if (syscall(SYS_uname, &names) == 0) {
    const char* p = names.release;
    // e.g. release "6.1.12-arch1" gives 6, 1 and 12; parsing stops at the first non-digit, and
    // missing parts stay 0.
    info.major_version = static_cast<std::uint32_t>(ParseDecimal(&p));
    if (*p == '.') ++p;
    info.minor_version = static_cast<std::uint32_t>(ParseDecimal(&p));
    if (*p == '.') ++p;
    info.build_number = static_cast<std::uint32_t>(ParseDecimal(&p));
    std::size_t n = Append(description, 0, sizeof(description), names.sysname);
    n = Append(description, n, sizeof(description), " ");
    n = Append(description, n, sizeof(description), names.release);
    n = Append(description, n, sizeof(description), " ");
    n = Append(description, n, sizeof(description), names.version);
    n = Append(description, n, sizeof(description), " ");
    Append(description, n, sizeof(description), names.machine);
  }
  out->Align(4);
  std::uint32_t at = out->Append(&info, sizeof(info));
  std::uint32_t csd = AppendString(out, description);
  info.csd_version_rva = csd;
  // The string is written after the struct, so its rva is known only now and is patched into the
  // struct's copy already in the file.
  out->WriteAt(at + offsetof(MdSystemInfo, csd_version_rva), &csd, sizeof(csd));
  return at;
}

// Static, so the 64 KiB buffer and the 1232-byte context stay off the small signal stack.
DumpOutput g_out;
MdContextAmd64 g_context;

}  // namespace

DumpFile CreateDumpFile(const wchar_t* path) {
  if (path == nullptr) return kInvalidDumpFile;
  // Wide text to UTF-8, the system's narrow character set.
  static char narrow[4096 * 4];
  std::size_t n = 0;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (n + 5 >= sizeof(narrow)) return kInvalidDumpFile;
    n += EncodeUtf8(*p, narrow + n);
  }
  narrow[n] = '\0';
  // An empty path is refused.
  if (n == 0) return kInvalidDumpFile;
  // O_SYNC: each write is on the disk when it returns. The dump holds process memory, so only
  // its owner may read it.
  long fd = RawOpen(narrow, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0600);
  return fd < 0 ? kInvalidDumpFile : static_cast<DumpFile>(fd);
}

// Negative handles are ignored by RawClose.
void CloseDumpFile(DumpFile file) { RawClose(file); }

bool MiniDumpWriteDump(DumpFile file, std::uint32_t thread_id, const ExceptionPointers* pointers) {
  if (file < 0) return false;
  DumpOutput* out = &g_out;
  out->Reset(file);

  MdHeader header;
  Zero(&header, sizeof(header));
  MdDirectory directory[kStreamCount];
  Zero(directory, sizeof(directory));
  int streams = 0;
  // The header and a full-size directory are reserved as zeros; both are overwritten at the end,
  // once every stream's place and the stream count are known.
  out->Append(&header, sizeof(header));
  std::uint32_t directory_rva = out->Append(directory, sizeof(directory));

  // Entries fill the directory in the order streams are written; unused entries stay zero and are
  // not counted.
  auto add_stream = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    directory[streams].stream_type = type;
    directory[streams].location = MdLocation{size, rva};
    ++streams;
  };

  std::uint32_t rva = WriteSystemInfo(out);
  add_stream(kSystemInfoStream, rva, sizeof(MdSystemInfo));

  MdMiscInfo misc;
  Zero(&misc, sizeof(misc));
  misc.size = sizeof(misc);
  misc.flags = kMiscInfoProcessId;
  misc.process_id = RawGetPid();
  rva = out->Append(&misc, sizeof(misc));
  add_stream(kMiscInfoStream, rva, sizeof(misc));

  // Threads must be collected before ScanMappings, which matches each stack pointer to its
  // mapping; the scan also appends module names and build ids ahead of the thread data.
  CollectThreads(thread_id, pointers);
  ScanMappings(out);

  // Stacks and contexts of the threads.
  static MdMemoryDescriptor ranges[kMaxThreads];
  std::size_t range_count = 0;
  MdLocation faulting_context{0, 0};
  for (std::size_t i = 0; i < g_thread_count; ++i) {
    ThreadSlot& t = g_threads[i];
    // One static context is reused for each thread and copied into the file right away.
    Zero(&g_context, sizeof(g_context));
    g_context.context_flags = kContextAmd64;
    if (t.faulting && pointers != nullptr && pointers->context != nullptr) {
      FillFaultingContext(pointers->context, &g_context);
    } else if (t.has_pointers) {
      // Only the stack and instruction pointers of a blocked thread are known.
      g_context.context_flags = kContextControl;
      g_context.rsp = t.sp;
      g_context.rip = t.pc;
    }
    out->Align(16);
    t.context = MdLocation{sizeof(g_context), out->Append(&g_context, sizeof(g_context))};
    if (t.faulting) faulting_context = t.context;

    if (t.has_pointers) {
      std::uint64_t limit = t.faulting ? kFaultingStackLimit : kOtherStackLimit;
      // e.g. faulting sp 0x7ffd1000 with region end 0x7ffd8000: start 0x7ffd0f80, end
      // min(0x7ffe1000, 0x7ffd8000) = 0x7ffd8000, so 0x7080 bytes are copied.
      std::uint64_t start = t.sp > kRedZone ? t.sp - kRedZone : 0;
      std::uint64_t end = t.sp + limit;
      // region_end 0 means no mapping was found, and the plain limit applies.
      if (t.region_end != 0 && t.region_end < end) end = t.region_end;
      if (end > start) {
        std::uint32_t at = out->AppendMemory(start, static_cast<std::size_t>(end - start));
        t.stack = MdMemoryDescriptor{start, MdLocation{static_cast<std::uint32_t>(end - start), at}};
        // The memory list reuses this descriptor, pointing at the same file bytes instead of a
        // second copy.
        ranges[range_count++] = t.stack;
      }
    }
  }

  // A count followed by fixed-size entries whose stack and context locations point back at data
  // written above.
  out->Align(4);
  std::uint32_t count32 = static_cast<std::uint32_t>(g_thread_count);
  rva = out->Append(&count32, sizeof(count32));
  for (std::size_t i = 0; i < g_thread_count; ++i) {
    MdThread thread;
    Zero(&thread, sizeof(thread));
    thread.thread_id = g_threads[i].tid;
    thread.stack = g_threads[i].stack;
    thread.context = g_threads[i].context;
    out->Append(&thread, sizeof(thread));
  }
  add_stream(kThreadListStream, rva,
             static_cast<std::uint32_t>(sizeof(count32) + g_thread_count * sizeof(MdThread)));

  // Module entries refer to names and build ids appended during ScanMappings.
  count32 = static_cast<std::uint32_t>(g_module_count);
  rva = out->Append(&count32, sizeof(count32));
  for (std::size_t i = 0; i < g_module_count; ++i) {
    MdModule module;
    Zero(&module, sizeof(module));
    module.base = g_modules[i].base;
    module.size = static_cast<std::uint32_t>(g_modules[i].end - g_modules[i].base);
    module.name_rva = g_modules[i].name_rva;
    module.cv_record = g_modules[i].cv_record;
    out->Append(&module, sizeof(module));
  }
  add_stream(kModuleListStream, rva,
             static_cast<std::uint32_t>(sizeof(count32) + g_module_count * sizeof(MdModule)));

  // The exception stream exists only when |pointers| is given.
  if (pointers != nullptr) {
    MdExceptionStream exception;
    Zero(&exception, sizeof(exception));
    exception.thread_id = thread_id;
    exception.code = static_cast<std::uint32_t>(pointers->signal);
    const siginfo_t* info = pointers->info;
    if (info != nullptr) exception.flags = static_cast<std::uint32_t>(info->si_code);
    // Only a kernel-sent fault signal (si_code > 0) carries a meaningful si_addr; otherwise, as
    // for a SIGABRT made up by the handler, the instruction pointer is recorded as the address.
    bool fault_address = info != nullptr && info->si_code > 0 &&
                         (pointers->signal == SIGSEGV || pointers->signal == SIGBUS ||
                          pointers->signal == SIGFPE || pointers->signal == SIGILL);
    if (fault_address) {
      exception.address = reinterpret_cast<std::uint64_t>(info->si_addr);
    } else if (pointers->context != nullptr) {
      exception.address = static_cast<std::uint64_t>(pointers->context->uc_mcontext.gregs[REG_RIP]);
    }
    exception.context = faulting_context;
    rva = out->Append(&exception, sizeof(exception));
    add_stream(kExceptionStream, rva, sizeof(exception));
  }

  // The descriptors repeat the stack ranges, pointing at the same file offsets.
  count32 = static_cast<std::uint32_t>(range_count);
  rva = out->Append(&count32, sizeof(count32));
  out->Append(ranges, range_count * sizeof(MdMemoryDescriptor));
  add_stream(kMemoryListStream, rva,
             static_cast<std::uint32_t>(sizeof(count32) + range_count * sizeof(MdMemoryDescriptor)));

  // Opened again, since ScanMappings closed its descriptor; the text is copied raw as it reads at
  // this moment.
  long maps = RawOpen("/proc/self/maps", O_RDONLY);
  if (maps >= 0) {
    std::uint32_t size = 0;
    rva = out->AppendFile(maps, &size);
    RawClose(maps);
    add_stream(kLinuxMapsStream, rva, size);
  }

  header.signature = kMinidumpSignature;
  header.version = kMinidumpVersion;
  header.stream_count = static_cast<std::uint32_t>(streams);
  header.stream_directory_rva = directory_rva;
  struct timespec now;
  // Left zero if the clock cannot be read.
  if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0) {
    header.time_date_stamp = static_cast<std::uint32_t>(now.tv_sec);
  }
  // Directory first, header last: the signature appears only with the final write.
  out->WriteAt(directory_rva, directory, sizeof(directory));
  out->WriteAt(0, &header, sizeof(header));
  // False if any write failed; the file may still hold part of a dump.
  return out->ok();
}

}  // namespace platform
