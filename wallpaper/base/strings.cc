/*
 * Thin wrappers over std::string and std::wstring, narrow/wide conversion through the platform
 * layer, and bounded formatting and copying into caller buffers. The buffer functions share one
 * contract: reject a count of 0 or above kMaxCount, always leave a NUL-terminated buffer when
 * count is non-zero, and report a cut text as kResultInsufficientBuffer. The narrow formatter
 * relies on vsnprintf's reported length; the wide one needs a second formatting pass because
 * vswprintf does not report it.
 */
#include "base/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "platform/module.h"
#include "platform/text.h"

namespace zarn {
namespace base {
namespace {

// The largest value an int can hold; the formatters report lengths as int.
constexpr std::size_t kMaxCount = 2147483647u;

// Returns the length of |text| up to its first NUL, or of the whole text.
template <typename Char>
std::basic_string_view<Char> UpToNul(const std::basic_string<Char>& text) {
  // Text with an embedded NUL, such as "ab\0cd", is cut to "ab" before conversion.
  std::size_t end = text.find(Char(0));
  return std::basic_string_view<Char>(text.data(), end == std::basic_string<Char>::npos
                                                       ? text.size()
                                                       : end);
}

}  // namespace

StringA::StringA(const char* text) : text_(text != nullptr ? text : "") {}
StringA::StringA(const std::string& text) : text_(text) {}
StringA::~StringA() = default;

StringW::StringW(const wchar_t* text) : text_(text != nullptr ? text : L"") {}
StringW::StringW(const std::wstring& text) : text_(text) {}
StringW::~StringW() = default;

StringW StringW::operator+(const wchar_t* suffix) const {
  std::wstring joined = text_;
  if (suffix != nullptr) joined += suffix;
  return StringW(joined);
}

StringW ModuleDirectory() {
  std::string path = platform::ExecutablePath();
  if (path.empty()) return StringW();
  std::size_t slash = path.rfind(platform::kPathSeparator);
  if (slash == std::string::npos) return StringW();
  // Keeps the trailing separator, so "/opt/app/bin" gives "/opt/app/".
  path.resize(slash + 1);
  return StringW(platform::SystemToWide(path));
}

StringA WideToAnsi(const StringW& text) {
  return StringA(platform::WideToSystem(UpToNul(static_cast<std::wstring>(text))));
}

StringW AnsiToWide(const StringA& text) {
  return StringW(platform::SystemToWide(UpToNul(static_cast<std::string>(text))));
}

HRESULT FormatToBufferV(char* buffer, std::size_t count, const char* format, va_list arguments) {
  if (count == 0 || count > kMaxCount || buffer == nullptr) {
    if (count != 0 && buffer != nullptr) buffer[0] = '\0';
    return kResultInvalidArg;
  }
  if (format == nullptr) {
    buffer[0] = '\0';
    return kResultInvalidArg;
  }
  // vsnprintf writes at most count - 1 characters and a NUL, but returns the full length. With
  // count 4 and "hello" it returns 5, leaving "hel".
  int written = std::vsnprintf(buffer, count, format, arguments);
  if (written < 0) {
    // The formatter failed part-way: keep whatever it produced, terminated.
    buffer[count - 1] = '\0';
    return kResultInsufficientBuffer;
  }
  // A length equal to count is also cut, because the NUL needs the last slot.
  if (static_cast<std::size_t>(written) >= count) return kResultInsufficientBuffer;
  return kResultOk;
}

HRESULT FormatToBuffer(char* buffer, std::size_t count, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  HRESULT result = FormatToBufferV(buffer, count, format, arguments);
  va_end(arguments);
  return result;
}

HRESULT FormatToBufferV(wchar_t* buffer, std::size_t count, const wchar_t* format,
                        va_list arguments) {
  if (count == 0 || count > kMaxCount || buffer == nullptr) {
    if (count != 0 && buffer != nullptr) buffer[0] = L'\0';
    return kResultInvalidArg;
  }
  if (format == nullptr) {
    buffer[0] = L'\0';
    return kResultInvalidArg;
  }
  // vswprintf consumes |arguments|, so a copy is kept for the second pass below.
  va_list again;
  va_copy(again, arguments);
  int written = std::vswprintf(buffer, count, format, arguments);
  if (written >= 0) {
    va_end(again);
    return kResultOk;
  }
  // vswprintf reports a cut text and a failed conversion alike. Format the whole text into a
  // memory stream to tell them apart and to keep exactly the first count - 1 characters.
  buffer[0] = L'\0';
  wchar_t* whole = nullptr;
  std::size_t whole_length = 0;
  std::FILE* stream = open_wmemstream(&whole, &whole_length);
  if (stream != nullptr) {
    int full = std::vfwprintf(stream, format, again);
    std::fclose(stream);
    if (full >= 0 && whole != nullptr) {
      // Keeps at most count - 1 characters. With count 4 and a whole text of 5, keep is 3, the
      // same cut the narrow version gives.
      std::size_t keep = whole_length < count - 1 ? whole_length : count - 1;
      std::wmemcpy(buffer, whole, keep);
      buffer[keep] = L'\0';
    }
  }
  std::free(whole);
  va_end(again);
  return kResultInsufficientBuffer;
}

HRESULT FormatToBuffer(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  HRESULT result = FormatToBufferV(buffer, count, format, arguments);
  va_end(arguments);
  return result;
}

HRESULT CopyToBuffer(wchar_t* destination, std::size_t count, const wchar_t* source) {
  if (count == 0 || count > kMaxCount || destination == nullptr) {
    if (count != 0 && destination != nullptr) destination[0] = L'\0';
    return kResultInvalidArg;
  }
  if (source == nullptr) source = L"";
  std::size_t i = 0;
  // With count 3 and "abc", the loop copies "ab" and stops at i = 2. source[2] is 'c', so the
  // result is insufficient. With "ab", source[2] is NUL, so the result is kResultOk.
  for (; i + 1 < count && source[i] != L'\0'; ++i) destination[i] = source[i];
  destination[i] = L'\0';
  return source[i] == L'\0' ? kResultOk : kResultInsufficientBuffer;
}

}  // namespace base
}  // namespace zarn
