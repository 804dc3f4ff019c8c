#ifndef UPDATE_APP_TEXT_UTILS_H_
#define UPDATE_APP_TEXT_UTILS_H_

#include <cstdint>
#include <string>

// Text helpers of the updater. Narrow strings hold the system's narrow character set ("ANSI");
// the network wants UTF-8. None of them throws or fails loudly: a conversion that cannot be
// made gives the empty string.

// Formats like printf and writes the result to the debugger output, cut to 4095 characters.
// Adds no prefix and no line end. A null format does nothing. Any thread may call them.
void TraceA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceW(const wchar_t* format, ...);

// Folder of the running executable, with a trailing separator. Computed once and cached; the
// first call must happen before other threads use it.
std::string GetAppDir();
std::wstring GetAppDirW();

// Conversions. Each input ends at its first NUL character.
std::string UnicodeToAnsi(const std::wstring& text);
std::wstring AnsiToUnicode(const std::string& text);
std::string UnicodeToUtf8(const std::wstring& text);
std::wstring Utf8ToUnicode(const std::string& text);
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

// Percent-encodes every byte except A-Z a-z 0-9 . _ - * ~ as %XX (upper-case hex). '%' itself is
// encoded too, so encoded text is encoded again. UrlEncodePath also keeps '\', ':' and '/'.
std::string UrlEncode(const std::string& bytes);
std::string UrlEncodePath(const std::string& bytes);

// Reads a decimal number the way the switches are read: optional leading white space, an
// optional sign, then digits up to the first other character. No digits gives 0; values beyond
// the 32-bit range give the nearest limit.
std::int32_t ParseDecimal(const std::wstring& text);

#endif  // UPDATE_APP_TEXT_UTILS_H_
