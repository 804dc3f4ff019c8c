/*
 * Table tests for the UTF-8 and wide-string conversions: valid characters of one to four bytes and
 * embedded NULs convert as they are, while malformed input turns into replacement characters
 * rather than failing.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, Utf8ToWideTable) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  // Each malformed sequence, including an overlong form, an encoded surrogate or a value past
  // U+10FFFF, yields one U+FFFD, and a byte that breaks a sequence is kept and decoded on its own.
  const Case kCases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"\xC3\xBC", L"\u00FC"},
      {"\xE4\xB8\xAD", L"\u4E2D"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"\xFF", L"\uFFFD"},                   // not a lead byte
      {"\xC3", L"\uFFFD"},                   // truncated sequence
      {"\xC3x", L"\uFFFDx"},                 // continuation missing
      {"\xC0\x80", L"\uFFFD"},               // overlong NUL
      {"\xED\xA0\x80", L"\uFFFD"},           // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD"},       // above U+10FFFF
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(platform::Utf8ToWide(kCases[i].in), kCases[i].out) << "case " << i;
  }
}

TEST(TextTest, WideToUtf8Table) {
  struct Case {
    std::wstring in;
    std::string out;
  };
  // A lone surrogate or a value past U+10FFFF becomes a single question mark.
  const Case kCases[] = {
      {L"", ""},
      {L"a\u00FC\u4E2D\U0001F600", "a\xC3\xBC\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "?"},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), "?"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(platform::WideToUtf8(kCases[i].in), kCases[i].out) << "case " << i;
  }
}

}  // namespace
