/*
 * Tests ReadProfileString, a reader of INI-style settings files, in its wide and narrow forms.
 * Table cases run against one fixed profile text and check the returned count, LastProfileError,
 * the text left in the buffer and that nothing is written past the given size. Further tests cover
 * a zero size, how the error is reset, listing section and key names, and files with a UTF-16 or
 * UTF-8 byte order mark.
 */
#include "platform/private_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/test_support.h"

namespace {

using platform::kProfileErrorInvalidParameter;
using platform::kProfileErrorNone;
using platform::kProfileErrorNotFound;
using platform::LastProfileError;
using platform::ReadProfileString;

// Each line exercises one parsing rule: comments with ; and #, a key before any section, padding
// around names and values, quoted and half-quoted values, a second = in a value, a line with no =,
// keys differing only in case, a CRLF section, and a later section that repeats an earlier
// section's name.
const char kProfile[] =
    "; leading comment\n"
    "top=ignored before any section\n"
    "[UPDATE]\n"
    "is_test=0\n"
    "  Spaced Key  =   spaced value   \n"
    "empty=\n"
    "blank=    \n"
    "dq=\"  quoted  \"\n"
    "sq='single'\n"
    "mixed=\"half'\n"
    "lonequote=\"\n"
    "inner=a \"b\" c\n"
    "eq=a=b\n"
    "novalue\n"
    "dup=first\n"
    "DUP=second\n"
    "long=0123456789\n"
    "unicode=\xC3\xBC\xE4\xB8\xAD\n"
    "# hash comment=x\n"
    "[ Other Section ]\r\n"
    "crlf=value\r\n"
    "[update]\n"
    "late=from second section of the same name\n"
    "[APP]\n"
    "CurWallpaper = C:\\wall paper\\a.mp4\n";

TEST(PrivateProfileTest, WideReadTable) {
  test_support::TempDir dir;
  const std::string path = dir.Join("settings.ini");
  test_support::WriteFile(path, kProfile);
  const std::wstring wpath = platform::SystemToWide(path);
  const std::wstring missing_path = platform::SystemToWide(dir.Join("absent.ini"));

  // size is the buffer length handed to the reader; count and error are the expected return value
  // and LastProfileError.
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* default_value;
    std::uint32_t size;
    bool missing_file;
    std::wstring text;
    std::uint32_t count;
    std::uint32_t error;
  };
  // Section and key match without regard to case or surrounding blanks, and a value loses its
  // outer blanks and one matching pair of quotes, while mismatched or single quotes stay. Of two
  // keys equal but for case, the first wins. For a cut, long has 10 digits: size 11 keeps all 10,
  // size 10 keeps 9 and returns 9.
  const Case kCases[] = {
      {L"UPDATE", L"is_test", L"2", 16, false, L"0", 1, kProfileErrorNone},
      {L"update", L"IS_TEST", L"2", 16, false, L"0", 1, kProfileErrorNone},       // case
      {L"  UPDATE ", L" is_test\t", L"2", 16, false, L"0", 1, kProfileErrorNone},  // blanks
      {L"UPDATE", L"spaced key", L"", 64, false, L"spaced value", 12, kProfileErrorNone},
      {L"UPDATE", L"empty", L"dflt", 16, false, L"", 0, kProfileErrorNone},
      {L"UPDATE", L"blank", L"dflt", 16, false, L"", 0, kProfileErrorNone},
      {L"UPDATE", L"novalue", L"dflt", 16, false, L"", 0, kProfileErrorNone},
      {L"UPDATE", L"dq", L"", 64, false, L"  quoted  ", 10, kProfileErrorNone},
      {L"UPDATE", L"sq", L"", 64, false, L"single", 6, kProfileErrorNone},
      {L"UPDATE", L"mixed", L"", 64, false, L"\"half'", 6, kProfileErrorNone},
      {L"UPDATE", L"lonequote", L"", 64, false, L"\"", 1, kProfileErrorNone},
      {L"UPDATE", L"inner", L"", 64, false, L"a \"b\" c", 7, kProfileErrorNone},
      {L"UPDATE", L"eq", L"", 64, false, L"a=b", 3, kProfileErrorNone},
      {L"UPDATE", L"dup", L"", 64, false, L"first", 5, kProfileErrorNone},
      {L"UPDATE", L"unicode", L"", 64, false, L"\u00FC\u4E2D", 2, kProfileErrorNone},
      {L"Other Section", L"crlf", L"", 64, false, L"value", 5, kProfileErrorNone},
      {L"APP", L"CurWallpaper", L"", 255, false, L"C:\\wall paper\\a.mp4", 19,
       kProfileErrorNone},
      // A value that does not fit is cut; the count is then size - 1.
      {L"UPDATE", L"long", L"", 11, false, L"0123456789", 10, kProfileErrorNone},
      {L"UPDATE", L"long", L"", 10, false, L"012345678", 9, kProfileErrorNone},
      {L"UPDATE", L"long", L"", 4, false, L"012", 3, kProfileErrorNone},
      {L"UPDATE", L"long", L"", 1, false, L"", 0, kProfileErrorNone},
      // Missing key, section or file: the default, trailing blanks dropped, and error 2.
      {L"UPDATE", L"absent", L"2", 16, false, L"2", 1, kProfileErrorNotFound},
      {L"UPDATE", L"absent", L" d e  \t", 16, false, L" d e", 4, kProfileErrorNotFound},
      {L"UPDATE", L"absent", nullptr, 16, false, L"", 0, kProfileErrorNotFound},
      {L"UPDATE", L"absent", L"defaultvalue", 5, false, L"defa", 4, kProfileErrorNotFound},
      {L"NOPE", L"is_test", L"2", 16, false, L"2", 1, kProfileErrorNotFound},
      {L"UPDATE", L"top", L"x", 16, false, L"x", 1, kProfileErrorNotFound},
      {L"UPDATE", L"late", L"x", 16, false, L"x", 1, kProfileErrorNotFound},  // first section only
      {L"UPDATE", L"# hash comment", L"x", 16, false, L"x", 1, kProfileErrorNotFound},
      {L"UPDATE", L"is_test", L"2", 16, true, L"2", 1, kProfileErrorNotFound},
      {L"APP", L"CurWallpaper", L"", 255, true, L"", 0, kProfileErrorNotFound},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    // One extra slot filled with # past the given size catches any write beyond it.
    std::vector<wchar_t> buffer(c.size + 1, L'#');
    std::uint32_t count = ReadProfileString(c.section, c.key, c.default_value, buffer.data(),
                                            c.size, (c.missing_file ? missing_path : wpath).c_str());
    EXPECT_EQ(count, c.count) << "case " << i;
    EXPECT_EQ(LastProfileError(), c.error) << "case " << i;
    // With size 0 not even a NUL is written, so the text is only compared when size is positive.
    if (c.size > 0) {
      EXPECT_EQ(std::wstring(buffer.data()), c.text) << "case " << i;
    }
    EXPECT_EQ(buffer[c.size], L'#') << "case " << i << ": wrote past the buffer";
  }
}

TEST(PrivateProfileTest, SizeZeroWritesNothing) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.Join("a.ini"), kProfile);
  // Size 0 must return 0 and leave the one-slot buffer untouched.
  wchar_t buffer[1] = {L'#'};
  EXPECT_EQ(ReadProfileString(L"UPDATE", L"is_test", L"2", buffer, 0,
                              platform::SystemToWide(dir.Join("a.ini")).c_str()),
            0u);
  EXPECT_EQ(buffer[0], L'#');
}

TEST(PrivateProfileTest, ErrorIsResetByLaterRead) {
  test_support::TempDir dir;
  const std::wstring path = platform::SystemToWide(dir.Join("a.ini"));
  test_support::WriteFile(dir.Join("a.ini"), kProfile);
  wchar_t buffer[16];
  // Every call sets the error: a found key, even with an empty value, sets it back to none, and a
  // null buffer fails with invalid parameter and a count of 0.
  ReadProfileString(L"UPDATE", L"absent", L"", buffer, 16, path.c_str());
  ASSERT_EQ(LastProfileError(), kProfileErrorNotFound);
  ReadProfileString(L"UPDATE", L"empty", L"", buffer, 16, path.c_str());
  EXPECT_EQ(LastProfileError(), kProfileErrorNone);
  EXPECT_EQ(ReadProfileString(L"UPDATE", L"empty", L"", nullptr, 16, path.c_str()), 0u);
  EXPECT_EQ(LastProfileError(), kProfileErrorInvalidParameter);
}

TEST(PrivateProfileTest, NarrowReadTable) {
  test_support::TempDir dir;
  const std::string path = dir.Join("settings.ini");
  test_support::WriteFile(path, kProfile);
  struct Case {
    const char* section;
    const char* key;
    const char* default_value;
    std::uint32_t size;
    std::string text;
    std::uint32_t count;
    std::uint32_t error;
  };
  // The narrow reader passes bytes through unconverted, so the multi-byte value counts 5 and a
  // size of 4 keeps its first 3 bytes.
  const Case kCases[] = {
      {"update", "Is_Test", "2", 16, "0", 1, kProfileErrorNone},
      {"UPDATE", "empty", "x", 16, "", 0, kProfileErrorNone},
      {"UPDATE", "dq", "", 64, "  quoted  ", 10, kProfileErrorNone},
      {"UPDATE", "unicode", "", 64, "\xC3\xBC\xE4\xB8\xAD", 5, kProfileErrorNone},  // bytes
      {"UPDATE", "unicode", "", 4, "\xC3\xBC\xE4", 3, kProfileErrorNone},
      {"UPDATE", "long", "", 6, "01234", 5, kProfileErrorNone},
      {"UPDATE", "absent", "2  ", 16, "2", 1, kProfileErrorNotFound},
      {"NOPE", "absent", nullptr, 16, "", 0, kProfileErrorNotFound},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    std::vector<char> buffer(c.size + 1, '#');
    std::uint32_t count =
        ReadProfileString(c.section, c.key, c.default_value, buffer.data(), c.size, path.c_str());
    EXPECT_EQ(count, c.count) << "case " << i;
    EXPECT_EQ(LastProfileError(), c.error) << "case " << i;
    EXPECT_EQ(std::string(buffer.data()), c.text) << "case " << i;
    EXPECT_EQ(buffer[c.size], '#') << "case " << i;
  }
}

TEST(PrivateProfileTest, ListsSectionAndKeyNames) {
  test_support::TempDir dir;
  const std::string path = dir.Join("settings.ini");
  // [A] and [a] name one section, and x appears twice in it.
  test_support::WriteFile(path, "[A]\nx=1\nY=2\nx=3\n[B]\n[a]\nz=4\n");
  struct Case {
    const char* section;
    std::uint32_t size;
    std::string list;  // NULs included, final NUL included
    std::uint32_t count;
    std::uint32_t error;
  };
  // Names are listed NUL-separated with an extra NUL at the end, and the count leaves out that
  // final NUL, so A and B give 4. A null section lists sections and a null key lists a section's
  // keys; duplicates appear once with the spelling first seen, and [a] adds neither a section nor
  // its key z. With size 4 only A fits and the count is 2.
  const Case kCases[] = {
      {nullptr, 64, std::string("A\0B\0\0", 5), 4, kProfileErrorNone},
      {nullptr, 4, std::string("A\0\0\0", 4), 2, kProfileErrorNone},  // cut: size - 2
      {"a", 64, std::string("x\0Y\0\0", 5), 4, kProfileErrorNone},
      {"B", 64, std::string("\0", 1), 0, kProfileErrorNone},
      {"C", 64, std::string("\0", 1), 0, kProfileErrorNotFound},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    // The buffer holds exactly size slots, so unlike the value tables there is no guard slot here.
    std::vector<char> buffer(c.size, '#');
    std::uint32_t count = ReadProfileString(c.section, nullptr, "", buffer.data(), c.size, path.c_str());
    EXPECT_EQ(count, c.count) << "case " << i;
    EXPECT_EQ(LastProfileError(), c.error) << "case " << i;
    EXPECT_EQ(std::string(buffer.data(), c.list.size()), c.list) << "case " << i;
  }
}

TEST(PrivateProfileTest, ReadsUtf16WithByteOrderMarkAndUtf8WithBom) {
  test_support::TempDir dir;
  // Builds the file as UTF-16 little-endian after the FF FE mark, low byte first. A code point
  // above U+FFFF becomes a surrogate pair: for U+1F600, 0x1F600 - 0x10000 = 0xF600, whose top ten
  // bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
  std::string utf16("\xFF\xFE", 2);
  for (wchar_t ch : std::wstring(L"[S]\r\nk=\u00FC\U0001F600\r\n")) {
    std::uint32_t u = static_cast<std::uint32_t>(ch);
    auto put = [&utf16](std::uint32_t unit) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    };
    if (u >= 0x10000) {
      put(0xD800 + ((u - 0x10000) >> 10));
      put(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      put(u);
    }
  }
  test_support::WriteFile(dir.Join("u16.ini"), utf16);
  // The UTF-8 mark before the first section must be skipped, or [S] would not be found.
  test_support::WriteFile(dir.Join("bom.ini"), "\xEF\xBB\xBF[S]\nk=v\n");
  wchar_t buffer[16];
  // A count of 2 shows the surrogate pair came back as one wide character.
  EXPECT_EQ(ReadProfileString(L"S", L"k", L"", buffer, 16,
                              platform::SystemToWide(dir.Join("u16.ini")).c_str()),
            2u);
  EXPECT_EQ(std::wstring(buffer), L"\u00FC\U0001F600");
  EXPECT_EQ(ReadProfileString(L"S", L"k", L"", buffer, 16,
                              platform::SystemToWide(dir.Join("bom.ini")).c_str()),
            1u);
  EXPECT_EQ(std::wstring(buffer), L"v");
}

}  // namespace
