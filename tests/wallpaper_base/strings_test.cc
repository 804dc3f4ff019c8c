/*
 * Tests the base library's string helpers: the narrow and wide string classes, conversion between
 * them, the module's folder, and the bounded writers FormatToBuffer and CopyToBuffer. Most tests
 * loop over a table of cases and tag each failure with its case index. Output buffers are filled
 * with '#' and made longer than the count passed in, so a write past the count shows up as a
 * changed guard element. The tests share no state.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

namespace zarn::base {
namespace {

// A null pointer gives an empty string. The rest checks that copying, concatenating and assigning
// give independent values.
TEST(StringsTest, ClassesFromNullAreEmptyAndCopyText) {
  StringA a(static_cast<const char*>(nullptr));
  StringW w(static_cast<const wchar_t*>(nullptr));
  EXPECT_STREQ(a.c_str(), "");
  EXPECT_STREQ(w.c_str(), L"");
  EXPECT_EQ(w.length(), 0u);

  StringA copy_a = StringA("abc");
  EXPECT_EQ(static_cast<std::string>(copy_a), "abc");
  StringW folder(L"/opt/app/");
  StringW joined = folder + L"config.ini";
  EXPECT_STREQ(joined.c_str(), L"/opt/app/config.ini");
  EXPECT_STREQ(folder.c_str(), L"/opt/app/") << "concatenation must not change its operand";
  // The 9 characters of "/opt/app/" plus the 10 of "config.ini" make 19.
  EXPECT_EQ(joined.length(), 19u);
  StringW assigned;
  assigned = joined;
  EXPECT_STREQ(assigned.c_str(), joined.c_str());
}

TEST(StringsTest, ConversionsStopAtNulAndKeepNonAscii) {
  struct Case {
    std::wstring wide;
    std::string narrow;
  };
  // The third case holds a NUL inside a 5-character wide string, and conversion keeps only "ab".
  // The last case expects the non-ASCII characters as multi-byte UTF-8 sequences.
  const Case kCases[] = {
      {L"", ""},
      {L"plain", "plain"},
      {std::wstring(L"ab\0cd", 5), "ab"},
      {L"\u00e9t\u00e9 \u6587", "\xc3\xa9t\xc3\xa9 \xe6\x96\x87"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(static_cast<std::string>(WideToAnsi(StringW(c.wide))), c.narrow) << "case " << i;
  }
  // In the other direction, the narrow source "ab\0cd" converts only up to its NUL, giving L"ab".
  const Case kBack[] = {
      {L"", ""},
      {L"plain", "plain"},
      {L"ab", std::string("ab\0cd", 5)},
      {L"\u00e9t\u00e9 \u6587", "\xc3\xa9t\xc3\xa9 \xe6\x96\x87"},
  };
  for (std::size_t i = 0; i < std::size(kBack); ++i) {
    const Case& c = kBack[i];
    EXPECT_EQ(static_cast<std::wstring>(AnsiToWide(StringA(c.narrow))), c.wide) << "case " << i;
  }
}

TEST(StringsTest, ModuleDirectoryIsTheTestProgramsFolder) {
  // The folder must be an absolute path ending in '/', and this test's own executable must sit
  // inside it.
  std::string folder = static_cast<std::string>(WideToAnsi(ModuleDirectory()));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  EXPECT_TRUE(std::ifstream(folder + "wallpaper_base_strings_test").good()) << folder;
}

// Bounded narrow and wide formatting around the buffer's edge. Each case formats "%s" with a
// text of |length| 'x' characters into a buffer of |count| characters (plus guard space).
TEST(StringsTest, FormatToBufferCutsAndTerminates) {
  struct Case {
    std::size_t count;
    std::size_t length;
    HRESULT result;
    std::size_t kept;  // characters before the NUL
  };
  // With count 8, at most 7 characters and the NUL fit. A 7-character text succeeds, while 8 or
  // more is cut to 7 and reported as kResultInsufficientBuffer. Count 1 leaves room for the NUL
  // alone.
  const Case kCases[] = {
      {8, 6, kResultOk, 6},
      {8, 7, kResultOk, 7},                         // count - 1 characters fit
      {8, 8, kResultInsufficientBuffer, 7},         // count characters do not
      {8, 100, kResultInsufficientBuffer, 7},
      {1, 0, kResultOk, 0},
      {1, 1, kResultInsufficientBuffer, 0},
      {512, 600, kResultInsufficientBuffer, 511},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    // The four elements past count act as guards, and element c.count is checked after the call.
    std::vector<char> narrow(c.count + 4, '#');
    std::string text(c.length, 'x');
    EXPECT_EQ(FormatToBuffer(narrow.data(), c.count, "%s", text.c_str()), c.result)
        << "case " << i;
    // Building a string from data() reads up to the first NUL, so this also proves the output is
    // terminated when it is cut.
    EXPECT_EQ(std::string(narrow.data()), std::string(c.kept, 'x')) << "case " << i;
    EXPECT_EQ(narrow[c.count], '#') << "case " << i << ": wrote past the buffer";

    std::vector<wchar_t> wide(c.count + 4, L'#');
    std::wstring wtext(c.length, L'x');
    EXPECT_EQ(FormatToBuffer(wide.data(), c.count, L"%ls", wtext.c_str()), c.result)
        << "wide case " << i;
    EXPECT_EQ(std::wstring(wide.data()), std::wstring(c.kept, L'x')) << "wide case " << i;
    EXPECT_EQ(wide[c.count], L'#') << "wide case " << i << ": wrote past the buffer";
  }
}

TEST(StringsTest, FormatToBufferFormatsArgumentsAndRejectsBadCounts) {
  char narrow[64];
  EXPECT_EQ(FormatToBuffer(narrow, sizeof(narrow), "%04d/%02u-%s", 7, 3u, "z"), kResultOk);
  EXPECT_STREQ(narrow, "0007/03-z");
  wchar_t wide[64];
  // In the wide form, %s takes a narrow argument and %ls a wide one.
  EXPECT_EQ(FormatToBuffer(wide, 64, L"%s%s_%ld_%ls.dmp", "/a/", "B", 4660L, L"t"), kResultOk);
  EXPECT_STREQ(wide, L"/a/B_4660_t.dmp");

  struct Case {
    std::size_t count;
    bool first_cleared;
  };
  // Count 0 is rejected without writing anything. Counts above 2,147,483,647 are rejected too, but
  // the first element is set to NUL.
  const Case kCases[] = {{0, false}, {2147483648u, true}, {static_cast<std::size_t>(-1), true}};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    char n[4] = {'#', '#', '#', '#'};
    wchar_t w[4] = {L'#', L'#', L'#', L'#'};
    wchar_t c[4] = {L'#', L'#', L'#', L'#'};
    EXPECT_EQ(FormatToBuffer(n, kCases[i].count, "%s", "a"), kResultInvalidArg) << "case " << i;
    EXPECT_EQ(FormatToBuffer(w, kCases[i].count, L"%s", "a"), kResultInvalidArg) << "case " << i;
    EXPECT_EQ(CopyToBuffer(c, kCases[i].count, L"a"), kResultInvalidArg) << "case " << i;
    EXPECT_EQ(n[0], kCases[i].first_cleared ? '\0' : '#') << "case " << i;
    EXPECT_EQ(w[0], kCases[i].first_cleared ? L'\0' : L'#') << "case " << i;
    EXPECT_EQ(c[0], kCases[i].first_cleared ? L'\0' : L'#') << "case " << i;
    // On rejection, nothing past the first element is written.
    EXPECT_EQ(n[1], '#');
  }
  // 2,147,483,647 itself is accepted.
  EXPECT_EQ(FormatToBuffer(narrow, 2147483647u, "%s", "ok"), kResultOk);
  EXPECT_STREQ(narrow, "ok");
}

TEST(StringsTest, WideFormatterFailureIsReportedAndTerminated) {
  // A narrow argument that is not valid in the character set makes %s fail in the wide form.
  wchar_t wide[16];
  std::wmemset(wide, L'#', 16);
  HRESULT result = FormatToBuffer(wide, 16, L"ok %s", "\xff\xfe");
  // The test is skipped when the C library accepts these bytes, since there is then no failure to
  // observe.
  if (result == kResultOk) GTEST_SKIP() << "this C library converts invalid bytes";
  EXPECT_EQ(result, kResultInsufficientBuffer);
  // Whatever was written, a NUL must appear somewhere within the 16 elements.
  EXPECT_NE(std::wstring(wide, 16).find(L'\0'), std::wstring::npos);
}

TEST(StringsTest, CopyToBufferAtThePathLimit) {
  struct Case {
    std::size_t length;
    HRESULT result;
    std::size_t kept;
  };
  // Count 260 allows 259 characters and the NUL, so 260 or more characters are cut to 259.
  const Case kCases[] = {
      {0, kResultOk, 0},
      {258, kResultOk, 258},
      {259, kResultOk, 259},
      {260, kResultInsufficientBuffer, 259},
      {1000, kResultInsufficientBuffer, 259},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    // The 264 elements leave four guards past the count of 260.
    std::vector<wchar_t> buffer(264, L'#');
    std::wstring source(c.length, L'p');
    EXPECT_EQ(CopyToBuffer(buffer.data(), 260, source.c_str()), c.result) << "case " << i;
    EXPECT_EQ(std::wstring(buffer.data()), std::wstring(c.kept, L'p')) << "case " << i;
    EXPECT_EQ(buffer[260], L'#') << "case " << i;
  }
  wchar_t one[1] = {L'#'};
  // A one-element buffer holds only the NUL, so even a single character is cut and the result is
  // empty.
  EXPECT_EQ(CopyToBuffer(one, 1, L"a"), kResultInsufficientBuffer);
  EXPECT_EQ(one[0], L'\0');
  wchar_t two[2] = {L'#', L'#'};
  // A null source copies as an empty string and succeeds.
  EXPECT_EQ(CopyToBuffer(two, 2, nullptr), kResultOk);
  EXPECT_EQ(two[0], L'\0');
}

}  // namespace
}  // namespace zarn::base
