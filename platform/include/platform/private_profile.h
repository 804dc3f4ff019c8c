#ifndef PLATFORM_PRIVATE_PROFILE_H_
#define PLATFORM_PRIVATE_PROFILE_H_

#include <cstdint>

namespace platform {

// Codes left by the last profile read of the calling thread (see LastProfileError). They carry
// the numbers the programs test for: 0 when the value came from the file, 2 when it did not.
constexpr std::uint32_t kProfileErrorNone = 0;
constexpr std::uint32_t kProfileErrorNotFound = 2;
constexpr std::uint32_t kProfileErrorInvalidParameter = 87;

// Reads one string value from a settings file in the INI format ("[section]" lines followed by
// "key=value" lines; lines starting with ';' or '#' are comments).
//
// - Section and key names are compared without regard to ASCII case; blanks (spaces and tabs)
//   around names, in the file and in the arguments, and around values are ignored. The first
//   section and the first key of a given name count.
// - A value enclosed in a matching pair of double or single quotes loses the two quotes.
// - When the file, the section or the key is missing (or the file cannot be read), the default
//   is copied instead, with its trailing blanks dropped (a null default counts as empty), and
//   the last error becomes kProfileErrorNotFound. When the key is present, even with an empty
//   value, the last error becomes kProfileErrorNone.
// - The text is copied into |buffer| of |size| characters and always ends with a NUL when
//   |size| > 0. The result is the number of characters copied, NUL not counted. A text that does
//   not fit is cut to |size| - 1 characters, and the result is then |size| - 1.
// - A null |section| lists the names of all sections, a null |key| the names of all keys of
//   |section|: each name ends with a NUL and the list with one more. A list that does not fit
//   is cut after |size| - 2 characters and the result is |size| - 2.
// - A null |buffer| or |path| gives 0 and kProfileErrorInvalidParameter.
//
// The file may be UTF-8 (with or without a byte-order mark) or UTF-16LE with a byte-order mark.
// The wide form counts wide characters; the narrow form takes and returns UTF-8 and counts
// bytes. Any thread may call them; each reads the file afresh.
std::uint32_t ReadProfileString(const wchar_t* section, const wchar_t* key,
                                const wchar_t* default_value, wchar_t* buffer,
                                std::uint32_t size, const wchar_t* path);
std::uint32_t ReadProfileString(const char* section, const char* key, const char* default_value,
                                char* buffer, std::uint32_t size, const char* path);

// Returns the code left by the calling thread's last ReadProfileString: kProfileErrorNone,
// kProfileErrorNotFound or kProfileErrorInvalidParameter. kProfileErrorNone before any read.
std::uint32_t LastProfileError();

}  // namespace platform

#endif  // PLATFORM_PRIVATE_PROFILE_H_
