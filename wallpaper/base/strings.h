#ifndef WALLPAPER_BASE_STRINGS_H_
#define WALLPAPER_BASE_STRINGS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn {
namespace base {

// Result codes of the bounded buffer functions, with the values callers compare against.
using HRESULT = std::int32_t;
constexpr HRESULT kResultOk = 0;
// E_INVALIDARG: the buffer size is 0 or larger than the formatter can address.
constexpr HRESULT kResultInvalidArg = static_cast<HRESULT>(0x80070057u);
// The text did not fit: the buffer holds its first count - 1 characters and a NUL.
constexpr HRESULT kResultInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);

// Narrow text in the system's narrow character set.
class StringA {
 public:
  StringA() = default;
  StringA(const StringA& other) = default;
  StringA& operator=(const StringA& other) = default;
  // Copies up to the terminating NUL; a null pointer gives empty text.
  StringA(const char* text);  // NOLINT(runtime/explicit)
  StringA(const std::string& text);  // NOLINT(runtime/explicit)
  virtual ~StringA();

  operator std::string() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// Wide text.
class StringW {
 public:
  StringW() = default;
  StringW(const StringW& other) = default;
  StringW& operator=(const StringW& other) = default;
  // Copies up to the terminating NUL; a null pointer gives empty text.
  StringW(const wchar_t* text);  // NOLINT(runtime/explicit)
  StringW(const std::wstring& text);  // NOLINT(runtime/explicit)
  virtual ~StringW();

  // Returns this text followed by |suffix| (a null |suffix| adds nothing).
  StringW operator+(const wchar_t* suffix) const;

  operator std::wstring() const { return text_; }
  const wchar_t* c_str() const { return text_.c_str(); }
  std::size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::wstring text_;
};

// Returns the folder of the running executable, ending in the path separator, or empty text
// when the executable's path cannot be read. Long paths are kept whole, never cut.
StringW ModuleDirectory();

// Convert between wide text and the system's narrow character set. Conversion stops at the
// first NUL; text that cannot be converted yields empty text.
StringA WideToAnsi(const StringW& text);
StringW AnsiToWide(const StringA& text);

// printf-style formatting into |buffer| of |count| characters, which always ends with a NUL
// when |count| is not 0. Returns kResultOk when the whole text fits, kResultInsufficientBuffer
// when it was cut to count - 1 characters (or the formatter failed), and kResultInvalidArg when
// |count| is 0 or above 2,147,483,647 (the first character is then set to NUL if count > 0).
HRESULT FormatToBuffer(char* buffer, std::size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
HRESULT FormatToBufferV(char* buffer, std::size_t count, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
HRESULT FormatToBuffer(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);
HRESULT FormatToBufferV(wchar_t* buffer, std::size_t count, const wchar_t* format,
                        va_list arguments);

// Copies the NUL-terminated |source| into |destination| of |count| characters. Returns
// kResultOk when it fits with its terminator; otherwise keeps the first count - 1 characters and
// a NUL and returns kResultInsufficientBuffer. |count| 0 or above 2,147,483,647 gives
// kResultInvalidArg. A null |source| copies empty text.
HRESULT CopyToBuffer(wchar_t* destination, std::size_t count, const wchar_t* source);

}  // namespace base
}  // namespace zarn

#endif  // WALLPAPER_BASE_STRINGS_H_
