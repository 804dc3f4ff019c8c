/*
 * Reads INI-style profile files for the wide and narrow ReadProfileString entry points. Each call
 * loads the whole file with LoadText, which decodes UTF-16LE when the file starts with the FF FE
 * mark and UTF-8 otherwise. ParseProfile splits it into sections of key/value entries, and Resolve
 * picks one value, the section names or one section's key names, comparing names without regard to
 * ASCII case. CopyOut then fills the caller's buffer, and the call's status is kept per thread for
 * LastProfileError. Nothing is cached, so every call reads the file again.
 */
#include "platform/private_profile.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace platform {
namespace {

// Per-thread status, so a call on one thread never changes what LastProfileError reports on
// another. Each ReadProfileString call sets it, rejected calls included.
thread_local std::uint32_t g_last_error = kProfileErrorNone;

// Newline is not blank because lines are split on '\n' before trimming; '\r' is blank, so CRLF
// files lose their carriage returns.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only A to Z fold, so non-ASCII letters must match exactly.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// SameName(L"Update", L"UPDATE") is true; names of different lengths never match.
bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Reads the whole file and decodes it to wide text. Returns nothing when it cannot be read.
std::optional<std::wstring> LoadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stopping at the end of the file sets eof and fail, which is normal; only bad marks a read
  // error.
  if (in.bad()) return std::nullopt;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // UTF-16LE: combine surrogate pairs into one wide character.
    std::wstring out;
    // Starts at 2 to skip the byte-order mark.
    std::size_t i = 2;
    auto unit = [&bytes](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    // A final odd byte that cannot form a whole unit is dropped.
    while (i + 1 < bytes.size()) {
      std::uint32_t u = unit(i);
      i += 2;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
        std::uint32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, kept as one
          // character.
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else {
          // The unit that followed the high surrogate is not consumed, so the next pass decodes it
          // on its own.
          u = 0xFFFD;
        }
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        // A lone low surrogate, or a high surrogate in the last unit, becomes the replacement
        // character.
        u = 0xFFFD;
      }
      out.push_back(static_cast<wchar_t>(u));
    }
    return out;
  }
  std::string_view view(bytes);
  // Drops the UTF-8 byte-order mark.
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return Utf8ToWide(view);
}

struct Entry {
  std::wstring key;
  std::wstring value;
};

struct Section {
  std::wstring name;
  std::vector<Entry> entries;
};

std::vector<Section> ParseProfile(const std::wstring& text) {
  std::vector<Section> sections;
  std::size_t pos = 0;
  // Uses <= so that a last line without a newline is parsed; text ending in '\n' yields one extra
  // empty line, which is skipped. For "a\n", "a" is parsed, then the empty line at pos 2, and then
  // pos becomes 3 and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    std::wstring_view line = Trim(std::wstring_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == L';' || line.front() == L'#') continue;
    if (line.front() == L'[') {
      line.remove_prefix(1);
      std::size_t close = line.find(L']');
      // Text after ']' is ignored; without ']' the rest of the line is the name, so "[UPDATE"
      // names UPDATE.
      if (close != std::wstring_view::npos) line = line.substr(0, close);
      // A repeated header adds a second Section; lookups in Resolve only reach the first.
      sections.push_back(Section{std::wstring(Trim(line)), {}});
      continue;
    }
    if (sections.empty()) continue;  // keys before the first section belong to none
    std::size_t eq = line.find(L'=');
    Entry entry;
    if (eq == std::wstring_view::npos) {
      // A line without '=' is a key with an empty value.
      entry.key = std::wstring(line);
    } else {
      entry.key = std::wstring(Trim(line.substr(0, eq)));
      std::wstring_view value = Trim(line.substr(eq + 1));
      // Only one pair of matching quotes is removed: "x" becomes x, while 'x" and a lone quote
      // stay as written.
      if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      entry.value = std::wstring(value);
    }
    // Duplicate keys are kept in file order, and a lookup takes the first one.
    sections.back().entries.push_back(std::move(entry));
  }
  return sections;
}

// What a read produced: a single text, or a list of names.
struct Outcome {
  bool is_list = false;
  std::wstring text;
  std::vector<std::wstring> names;
  std::uint32_t error = kProfileErrorNone;
};

Outcome Resolve(const std::optional<std::wstring>& section, const std::optional<std::wstring>& key,
                std::wstring_view default_value, const std::string& path) {
  Outcome outcome;
  // An unreadable file is treated as one with no sections.
  std::optional<std::wstring> text = LoadText(path);
  std::vector<Section> sections;
  if (text) sections = ParseProfile(*text);

  // With no section, the result lists section names once each, keeping the first spelling. It
  // reports NotFound only when the file could not be read.
  if (!section) {
    outcome.is_list = true;
    for (const Section& s : sections) {
      bool seen = false;
      for (const std::wstring& n : outcome.names) seen = seen || SameName(n, s.name);
      if (!seen) outcome.names.push_back(s.name);
    }
    outcome.error = text ? kProfileErrorNone : kProfileErrorNotFound;
    return outcome;
  }

  // The requested names are trimmed to match the parser's trimmed names.
  std::wstring_view wanted_section = Trim(*section);
  const Section* found = nullptr;
  for (const Section& s : sections) {
    if (SameName(s.name, wanted_section)) {
      found = &s;
      break;
    }
  }
  if (!key) {
    outcome.is_list = true;
    if (found) {
      for (const Entry& e : found->entries) {
        bool seen = false;
        for (const std::wstring& n : outcome.names) seen = seen || SameName(n, e.key);
        if (!seen) outcome.names.push_back(e.key);
      }
    }
    // A missing section gives an empty list with NotFound; a present but empty section succeeds.
    outcome.error = found ? kProfileErrorNone : kProfileErrorNotFound;
    return outcome;
  }

  std::wstring_view wanted_key = Trim(*key);
  if (found) {
    for (const Entry& e : found->entries) {
      if (SameName(e.key, wanted_key)) {
        outcome.text = e.value;
        outcome.error = kProfileErrorNone;
        return outcome;
      }
    }
  }
  // Only trailing spaces and tabs are cut from the default: "abc \t" becomes "abc", and leading
  // blanks stay.
  while (!default_value.empty() && (default_value.back() == L' ' || default_value.back() == L'\t')) {
    default_value.remove_suffix(1);
  }
  outcome.text = std::wstring(default_value);
  // The default comes back with NotFound whether the section or only the key is missing.
  outcome.error = kProfileErrorNotFound;
  return outcome;
}

// Copies a single text or a NUL-separated list into the caller's buffer with the cut rules of
// the header, and returns the count.
template <typename Char>
std::uint32_t CopyOut(const std::basic_string<Char>& text, bool is_list, Char* buffer,
                      std::uint32_t size) {
  // A zero size writes nothing.
  if (size == 0) return 0;
  if (!is_list) {
    // Example: "abcdef" with size 4 becomes "abc" plus a NUL, and 3 is returned.
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    text.copy(buffer, n);
    buffer[n] = Char(0);
    return static_cast<std::uint32_t>(n);
  }
  // |text| holds the names, each followed by a NUL; the list's own final NUL is added here.
  if (text.size() + 1 <= size) {
    text.copy(buffer, text.size());
    buffer[text.size()] = Char(0);
    return static_cast<std::uint32_t>(text.size());
  }
  // A one-character buffer can hold only an empty list's terminator.
  if (size < 2) {
    buffer[0] = Char(0);
    return 0;
  }
  // A cut list keeps size - 2 characters and two NULs, so it stays double-terminated even when a
  // name is split. Example: "ab\0cd\0" with size 5 becomes "ab\0" plus NUL NUL, and 3 is returned.
  text.copy(buffer, size - 2);
  buffer[size - 2] = Char(0);
  buffer[size - 1] = Char(0);
  return size - 2;
}

}  // namespace

std::uint32_t ReadProfileString(const wchar_t* section, const wchar_t* key,
                                const wchar_t* default_value, wchar_t* buffer,
                                std::uint32_t size, const wchar_t* path) {
  // Buffer and path are required; a null section or key picks a list mode, and a null default
  // counts as empty.
  if (buffer == nullptr || path == nullptr) {
    g_last_error = kProfileErrorInvalidParameter;
    return 0;
  }
  std::optional<std::wstring> s, k;
  if (section) s = std::wstring(section);
  if (key) k = std::wstring(key);
  // The path is converted to the system encoding before the file is opened.
  Outcome outcome = Resolve(s, k, default_value ? default_value : L"", WideToSystem(path));
  std::wstring out = outcome.text;
  if (outcome.is_list) {
    out.clear();
    // Each name gets its own NUL; CopyOut adds the list's final NUL.
    for (const std::wstring& n : outcome.names) out += n + L'\0';
  }
  std::uint32_t count = CopyOut(out, outcome.is_list, buffer, size);
  g_last_error = outcome.error;
  return count;
}

// Inputs are decoded from the system encoding and results encoded back, so counts are narrow
// characters.
std::uint32_t ReadProfileString(const char* section, const char* key, const char* default_value,
                                char* buffer, std::uint32_t size, const char* path) {
  if (buffer == nullptr || path == nullptr) {
    g_last_error = kProfileErrorInvalidParameter;
    return 0;
  }
  std::optional<std::wstring> s, k;
  if (section) s = SystemToWide(section);
  if (key) k = SystemToWide(key);
  std::wstring wide_default = SystemToWide(default_value ? default_value : "");
  Outcome outcome = Resolve(s, k, wide_default, path);
  std::string out;
  if (outcome.is_list) {
    for (const std::wstring& n : outcome.names) out += WideToSystem(n) + '\0';
  } else {
    out = WideToSystem(outcome.text);
  }
  std::uint32_t count = CopyOut(out, outcome.is_list, buffer, size);
  g_last_error = outcome.error;
  return count;
}

// Reports kProfileErrorNone until this thread has made a call.
std::uint32_t LastProfileError() { return g_last_error; }

}  // namespace platform
