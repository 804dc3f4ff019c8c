/*
 * Parses a minidump byte string into the plain structs of minidump_reader.h so tests can check
 * them. A private Reader wraps the bytes by reference and does every bounds check: its getters
 * give zero or an empty string when out of range, and its String and Context helpers refuse ranges
 * that do not fit. ParseMinidump checks the header, walks the stream directory once, records each
 * stream's type and decodes the known kinds into the Minidump. It returns false with a message at
 * the first malformed piece it meets, leaving the Minidump partly filled; it appends to the
 * Minidump and never clears it.
 */
#include "minidump_reader.h"

#include <cstring>

namespace crash_test {
namespace {

// Holds only a reference to the caller's string, so a Reader must not outlive the bytes it was
// built on.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  // Compares against the remaining length instead of computing offset + size, so huge values
  // cannot wrap. With 10 bytes: Has(8, 2) is true, Has(8, 3) is false, Has(10, 0) is true and
  // Has(11, 0) is false.
  bool Has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <typename T>
  T Get(std::uint64_t offset) const {
    // Value-initialised, so a read past the end yields zero rather than failing; callers that must
    // tell the two apart call Has first.
    T value{};
    // memcpy avoids unaligned access and takes the bytes in the host's byte order.
    if (Has(offset, sizeof(T))) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::string Bytes(std::uint64_t offset, std::uint64_t size) const {
    return Has(offset, size) ? bytes_.substr(offset, size) : std::string();
  }
  // A length-prefixed UTF-16 string, returned as UTF-8.
  bool String(std::uint32_t rva, std::string* out) const {
    // The rva itself is not limited to any stream, so the string may lie anywhere in the file.
    if (!Has(rva, 4)) return false;
    auto length = Get<std::uint32_t>(rva);
    // The length is in bytes and must cover whole UTF-16 units; on any failure *out is left
    // untouched because clear() comes later. A length of 0 gives an empty string and true.
    if (length % 2 != 0 || !Has(rva + 4, length)) return false;
    out->clear();
    for (std::uint32_t i = 0; i < length; i += 2) {
      std::uint32_t cp = Get<std::uint16_t>(rva + 4 + i);
      // A high surrogate is joined with the following unit only when one remains. For the pair
      // 0xD83D, 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then written as four
      // UTF-8 bytes.
      if (cp >= 0xd800 && cp < 0xdc00 && i + 2 < length) {
        std::uint32_t low = Get<std::uint16_t>(rva + 4 + i + 2);
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
      if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    }
    return true;
  }
  bool Context(std::uint32_t size, std::uint32_t rva, DumpContext* context) const {
    // The whole record must lie in the file and be at least 1232 bytes, so the fixed-offset reads
    // below all fall inside it and cannot silently read zero.
    if (size < 1232 || !Has(rva, size)) return false;
    context->flags = Get<std::uint32_t>(rva + 48);
    context->rsp = Get<std::uint64_t>(rva + 152);
    context->rbp = Get<std::uint64_t>(rva + 160);
    context->rip = Get<std::uint64_t>(rva + 248);
    return true;
  }

 private:
  const std::string& bytes_;
};

// Each byte becomes two lower-case digits, high nibble first; the bytes 0x3A 0x05 give "3a05".
// Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

bool ParseMinidump(const std::string& bytes, Minidump* dump, std::string* error) {
  Reader r(bytes);
  // Every error path goes through this lambda, so |error| is written only when the result is
  // false.
  auto fail = [error](const std::string& what) {
    *error = what;
    return false;
  };
  // The 32-byte header must be present before any of its fields are trusted.
  if (!r.Has(0, 32)) return fail("shorter than the header");
  if (r.Get<std::uint32_t>(0) != 0x504d444d) return fail("no MDMP signature");
  dump->version = r.Get<std::uint32_t>(4);
  auto stream_count = r.Get<std::uint32_t>(8);
  auto directory = r.Get<std::uint32_t>(12);
  // The count is widened to 64 bits before multiplying, so a count near 2^32 cannot wrap into a
  // small directory size.
  if (!r.Has(directory, std::uint64_t{stream_count} * 12)) return fail("directory out of bounds");

  for (std::uint32_t i = 0; i < stream_count; ++i) {
    std::uint64_t entry = directory + std::uint64_t{i} * 12;
    auto type = r.Get<std::uint32_t>(entry);
    auto size = r.Get<std::uint32_t>(entry + 4);
    auto rva = r.Get<std::uint32_t>(entry + 8);
    // Every stream's range is checked, including types ignored below, and its type is recorded
    // before decoding, so stream_types lists it even when decoding then fails.
    if (!r.Has(rva, size)) return fail("stream " + std::to_string(type) + " out of bounds");
    dump->stream_types.push_back(type);
    switch (type) {
      case 7: {  // system information
        if (size < 56) return fail("system information too short");
        dump->processor_architecture = r.Get<std::uint16_t>(rva);
        dump->processor_count = r.Get<std::uint8_t>(rva + 6);
        dump->platform_id = r.Get<std::uint32_t>(rva + 20);
        // Reads the rva stored in the record and decodes the length-prefixed string it points at
        // into os_description.
        if (!r.String(r.Get<std::uint32_t>(rva + 24), &dump->os_description)) {
          return fail("bad service-pack string");
        }
        break;
      }
      case 15: {  // misc information
        // process_id is set only when the record is long enough and bit 0 of its flags word is
        // set; otherwise it keeps its previous value, which is empty for a fresh Minidump.
        if (size >= 12 && (r.Get<std::uint32_t>(rva + 4) & 1)) {
          dump->process_id = r.Get<std::uint32_t>(rva + 8);
        }
        break;
      }
      case 6: {  // exception
        if (size < 168) return fail("exception stream too short");
        dump->has_exception = true;
        dump->exception_thread = r.Get<std::uint32_t>(rva);
        dump->exception_code = r.Get<std::uint32_t>(rva + 8);
        dump->exception_address = r.Get<std::uint64_t>(rva + 24);
        // The context's size and rva sit at the end of the 168-byte record; Context then checks
        // that range against the whole file.
        if (!r.Context(r.Get<std::uint32_t>(rva + 160), r.Get<std::uint32_t>(rva + 164),
                       &dump->exception_context)) {
          return fail("bad exception context");
        }
        break;
      }
      case 3: {  // thread list
        auto count = r.Get<std::uint32_t>(rva);
        // Widened arithmetic again: all entries of 48 bytes must fit in the stream, so a count of
        // 3 needs at least 148 bytes.
        if (size < 4 + std::uint64_t{count} * 48) return fail("thread list too short");
        for (std::uint32_t t = 0; t < count; ++t) {
          std::uint64_t at = rva + 4 + std::uint64_t{t} * 48;
          DumpThread thread;
          thread.id = r.Get<std::uint32_t>(at);
          thread.stack_start = r.Get<std::uint64_t>(at + 24);
          auto stack_size = r.Get<std::uint32_t>(at + 32);
          auto stack_rva = r.Get<std::uint32_t>(at + 36);
          // The stack range is separate from the list's own range and must fit in the file; a size
          // of 0 gives an empty stack.
          if (!r.Has(stack_rva, stack_size)) return fail("thread stack out of bounds");
          thread.stack = r.Bytes(stack_rva, stack_size);
          if (!r.Context(r.Get<std::uint32_t>(at + 40), r.Get<std::uint32_t>(at + 44),
                         &thread.context)) {
            return fail("bad thread context");
          }
          dump->threads.push_back(thread);
        }
        break;
      }
      case 4: {  // module list
        auto count = r.Get<std::uint32_t>(rva);
        // Entries are 108 bytes each, so two modules need at least 220 bytes.
        if (size < 4 + std::uint64_t{count} * 108) return fail("module list too short");
        for (std::uint32_t m = 0; m < count; ++m) {
          std::uint64_t at = rva + 4 + std::uint64_t{m} * 108;
          DumpModule module;
          module.base = r.Get<std::uint64_t>(at);
          module.size = r.Get<std::uint32_t>(at + 8);
          if (!r.String(r.Get<std::uint32_t>(at + 20), &module.name)) {
            return fail("bad module name");
          }
          auto cv_size = r.Get<std::uint32_t>(at + 76);
          auto cv_rva = r.Get<std::uint32_t>(at + 80);
          // A zero size means no record, leaving build_id empty; otherwise the record needs its
          // 4-byte kind tag plus the identifier bytes after it.
          if (cv_size != 0) {
            if (cv_size < 4 || !r.Has(cv_rva, cv_size)) return fail("bad code-view record");
            if (r.Get<std::uint32_t>(cv_rva) != 0x4270454c) return fail("unknown code-view kind");
            // The identifier is everything after the tag; a 20-byte record gives 16 bytes, or 32
            // hex digits.
            module.build_id = Hex(r.Bytes(cv_rva + 4, cv_size - 4));
          }
          dump->modules.push_back(module);
        }
        break;
      }
      case 5: {  // memory list
        auto count = r.Get<std::uint32_t>(rva);
        // Each descriptor is 16 bytes: start address, data size and data rva.
        if (size < 4 + std::uint64_t{count} * 16) return fail("memory list too short");
        for (std::uint32_t m = 0; m < count; ++m) {
          std::uint64_t at = rva + 4 + std::uint64_t{m} * 16;
          DumpMemory memory;
          memory.start = r.Get<std::uint64_t>(at);
          auto data_size = r.Get<std::uint32_t>(at + 8);
          auto data_rva = r.Get<std::uint32_t>(at + 12);
          if (!r.Has(data_rva, data_size)) return fail("memory range out of bounds");
          memory.bytes = r.Bytes(data_rva, data_size);
          dump->memory.push_back(memory);
        }
        break;
      }
      case 0x47670009:
        // This stream is kept verbatim, with no decoding.
        dump->linux_maps = r.Bytes(rva, size);
        break;
      // Unknown types are skipped, having already been bounds-checked and recorded.
      default:
        break;
    }
  }
  return true;
}

}  // namespace crash_test
