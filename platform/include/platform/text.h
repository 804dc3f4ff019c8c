#ifndef PLATFORM_TEXT_H_
#define PLATFORM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Conversions between wide text (wchar_t, one code point per unit here) and the narrow text of
// the system. The narrow system character set is always UTF-8 on this platform, whatever the
// locale says, so a program started without LANG still handles non-ASCII names.
//
// None of them fails: invalid UTF-8 sequences become U+FFFD, and wide units that are not Unicode
// scalar values (surrogates, values above U+10FFFF) become '?' in narrow output, as the system
// default character would. Input is taken whole, embedded NULs included; callers that want the
// text to end at the first NUL cut it first.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Writes the UTF-8 form of one wide unit into |out| (room for 4 bytes) and returns its length;
// a unit that is not a Unicode scalar value gives '?'. Async-signal-safe: no allocation, no
// locale.
std::size_t EncodeUtf8(wchar_t unit, char* out);

// The system's narrow character set is UTF-8, so these equal the two above.
inline std::wstring SystemToWide(std::string_view text) { return Utf8ToWide(text); }
inline std::string WideToSystem(std::wstring_view text) { return WideToUtf8(text); }

}  // namespace platform

#endif  // PLATFORM_TEXT_H_
