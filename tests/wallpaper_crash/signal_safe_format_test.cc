/*
 * Tests FormatToBufferSignalSafe, a printf-style formatter into a wide-character buffer whose
 * count includes the terminator. A result of 0 means the whole text fit, kFormatInsufficientBuffer
 * means it was cut short and still terminated, and kFormatInvalidArgument covers unknown
 * conversions and bad counts.
 */
#include "crash/signal_safe_format.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::base {
namespace {

TEST(FormatToBufferSignalSafeTest, FormatsTheDumpNameParts) {
  wchar_t stamp[50];
  // Builds a timestamp and then uses it as a %s argument, the way the pieces of a dump file name
  // are put together.
  ASSERT_EQ(0u, FormatToBufferSignalSafe(stamp, 50, L"%04d%02d%02d.%02d.%02d.%02d.%04d", 2024, 1,
                                         2, 9, 7, 5, 42));
  EXPECT_EQ(std::wstring(L"20240102.09.07.05.0042"), stamp);

  wchar_t name[261];
  // The count of 260 is one less than the array, so the result also shows that nothing beyond the
  // count is needed.
  ASSERT_EQ(0u, FormatToBufferSignalSafe(name, 260, L"%s%s_%ld_%s.dmp", L"/opt/host/",
                                         L"Brisova.exe", 4660L, stamp));
  EXPECT_EQ(std::wstring(L"/opt/host/Brisova.exe_4660_20240102.09.07.05.0042.dmp"), name);
}

TEST(FormatToBufferSignalSafeTest, BoundsAndResults) {
  struct Case {
    std::size_t count;
    const wchar_t* format;
    const wchar_t* argument;
    std::uint32_t result;
    const wchar_t* text;
  };
  // count includes the terminator, so a count of 6 holds five characters; text is what the buffer
  // must hold up to its first NUL.
  const Case kCases[] = {
      {6, L"%s", L"abcde", 0, L"abcde"},                         // count - 1 characters fit
      {6, L"%s", L"abcdef", kFormatInsufficientBuffer, L"abcde"},  // one more is cut
      {1, L"%s", L"a", kFormatInsufficientBuffer, L""},
      {4, L"x%ly", L"", kFormatInvalidArgument, L""},  // unknown conversion
      {8, L"%%%ls%%", L"a", 0, L"%a%"},
      {8, L"%s", nullptr, 0, L"(null)"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    wchar_t buffer[16];
    // Pre-filling with '#' makes any stray character after the expected text show up, since the
    // comparison runs to the first NUL.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(c.result, FormatToBufferSignalSafe(buffer, c.count, c.format, c.argument))
        << "case " << i;
    EXPECT_EQ(std::wstring(c.text), buffer) << "case " << i;
  }
}

TEST(FormatToBufferSignalSafeTest, NumbersWithWidthAndSign) {
  wchar_t buffer[64];
  // %05d pads after the sign, so -7 becomes "-0007"; %3d pads with spaces, so 5 becomes "  5"; the
  // l forms cover values beyond 32 bits.
  ASSERT_EQ(0u, FormatToBufferSignalSafe(buffer, 64, L"%d|%05d|%3d|%ld|%u|%lu", -42, -7, 5,
                                         -9000000000L, 4000000000u, 18000000000000000000ul));
  EXPECT_EQ(std::wstring(L"-42|-0007|  5|-9000000000|4000000000|18000000000000000000"), buffer);
}

TEST(FormatToBufferSignalSafeTest, InvalidCounts) {
  wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
  // A count of 0 leaves no room even for a terminator, so the buffer is not touched at all.
  EXPECT_EQ(kFormatInvalidArgument, FormatToBufferSignalSafe(buffer, 0, L"abc"));
  EXPECT_EQ(L'x', buffer[0]);  // a count of 0 leaves the buffer alone
  // A count of 2^31 is rejected too, but unlike 0 it still has the first character set to NUL.
  EXPECT_EQ(kFormatInvalidArgument,
            FormatToBufferSignalSafe(buffer, std::size_t{2147483648u}, L"abc"));
  EXPECT_EQ(L'\0', buffer[0]);
}

}  // namespace
}  // namespace zarn::base
