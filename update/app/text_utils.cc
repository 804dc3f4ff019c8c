/*
 * Provides the updater's debug tracing, the executable's folder, conversions between wide, system
 * narrow and UTF-8 text, percent-encoding and a clamped decimal parser. Each conversion first cuts
 * its input at the first NUL through UpToNul, then hands it to the platform layer. The
 * narrow-to-UTF-8 pair goes through wide text on the way. Both URL encoders share Encode and
 * differ only in whether '\', ':' and '/' stay literal. GetAppDir computes its value once in a
 * function-local static, and GetAppDirW converts that cached narrow path.
 */
#include "app/text_utils.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/debug_output.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kTraceBuffer = 4096;  // 4095 characters and the terminator

// Cuts |text| at its first NUL, as the system conversions read terminated input.
template <typename Str>
Str UpToNul(const Str& text) {
  // Example: L"ab\0cd" gives L"ab". Text with no NUL is returned whole, so empty input stays
  // empty.
  auto nul = text.find(typename Str::value_type(0));
  return nul == Str::npos ? text : text.substr(0, nul);
}

std::string Encode(const std::string& bytes, bool keep_path_marks) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte covers the worst case, where every byte becomes %XX.
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == '*' || c == '~' ||
                 (keep_path_marks && (c == '\\' || c == ':' || c == '/'));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first: a space (0x20) becomes "%20", since c >> 4 is 2 and c & 15 is 0.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void TraceA(const char* format, ...) {
  if (format == nullptr) return;
  char buffer[kTraceBuffer];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at the buffer's end and always terminates.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  platform::DebugOutput(buffer);
}

void TraceW(const wchar_t* format, ...) {
  if (format == nullptr) return;
  wchar_t buffer[kTraceBuffer];
  va_list args;
  va_start(args, format);
  va_list retry;
  va_copy(retry, args);
  // A negative result means the formatted text and its terminator did not fit in 4096 characters,
  // or the format failed. This call uses up args, so retry keeps an unused copy for the loop
  // below.
  int n = std::vswprintf(buffer, kTraceBuffer, format, args);
  va_end(args);
  if (n >= 0) {
    va_end(retry);
    platform::DebugOutputW(buffer);
    return;
  }
  // vswprintf reports overflow without promising what the buffer then holds: format into a
  // larger buffer and keep the first 4095 characters.
  for (std::size_t size = kTraceBuffer * 4; size <= (std::size_t{1} << 22); size *= 4) {
    std::vector<wchar_t> big(size);
    va_list attempt;
    va_copy(attempt, retry);
    n = std::vswprintf(big.data(), size, format, attempt);
    va_end(attempt);
    if (n >= 0) {
      // Terminating at index 4095 gives the same 4095-character cut that TraceA's vsnprintf makes.
      big[kTraceBuffer - 1] = L'\0';
      va_end(retry);
      platform::DebugOutputW(big.data());
      return;
    }
  }
  va_end(retry);
  // A format error, or output beyond 4 Mi characters: nothing sensible to show.
}

std::string GetAppDir() {
  // The lambda runs on the first call only. A path with no separator caches the empty string.
  // Example, with '/' as separator: "/opt/app/updater" gives "/opt/app/".
  static const std::string cache = [] {
    std::string path = platform::ExecutablePath();
    auto slash = path.rfind(platform::kPathSeparator);
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
  }();
  return cache;
}

std::wstring GetAppDirW() { return AnsiToUnicode(GetAppDir()); }

std::string UnicodeToAnsi(const std::wstring& text) {
  return platform::WideToSystem(UpToNul(text));
}

std::wstring AnsiToUnicode(const std::string& text) {
  return platform::SystemToWide(UpToNul(text));
}

std::string UnicodeToUtf8(const std::wstring& text) { return platform::WideToUtf8(UpToNul(text)); }

std::wstring Utf8ToUnicode(const std::string& text) { return platform::Utf8ToWide(UpToNul(text)); }

std::string AnsiToUtf8(const std::string& text) { return UnicodeToUtf8(AnsiToUnicode(text)); }

std::string Utf8ToAnsi(const std::string& text) { return UnicodeToAnsi(Utf8ToUnicode(text)); }

std::string UrlEncode(const std::string& bytes) { return Encode(bytes, false); }

std::string UrlEncodePath(const std::string& bytes) { return Encode(bytes, true); }

std::int32_t ParseDecimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Stopping once the value passes INT_MAX + 1 keeps value * 10 from overflowing long long. Any
    // further digits could only push it further out of range.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  // INT_MAX + 1 is allowed through the loop so that "-2147483648" negates to exactly INT_MIN.
  // "9999999999" stops after ten digits and clamps to INT_MAX.
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}
