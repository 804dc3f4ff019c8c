/*
 * Checks the text helpers: percent-encoding in a full and a path-keeping variant, conversions
 * between wide, narrow and UTF-8 text, decimal parsing, the trace routines through a captured
 * debugger output file, and the program folder lookup.
 */
#include "app/text_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/debug_output.h"
#include "support/test_support.h"

namespace {

// Both encoders escape '%' itself, so "%2e%2e" stays escaped; only the path variant keeps '/', '\'
// and ':'.
TEST(UrlEncodeTest, Vectors) {
  struct Case {
    std::string in;
    const char* encoded;
    const char* encoded_path;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"a b/\xC3\xBC", "a%20b%2F%C3%BC", "a%20b/%C3%BC"},
      {"AZaz09._-*~", "AZaz09._-*~", "AZaz09._-*~"},
      {"C:\\dir\\f", "C%3A%5Cdir%5Cf", "C:\\dir\\f"},
      {"50%", "50%25", "50%25"},
      {"%2e%2e", "%252e%252e", "%252e%252e"},
      {"?&=+#", "%3F%26%3D%2B%23", "%3F%26%3D%2B%23"},
      {std::string("\x00\xFF", 2), "%00%FF", "%00%FF"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(UrlEncode(kCases[i].in), kCases[i].encoded) << "case " << i;
    EXPECT_EQ(UrlEncodePath(kCases[i].in), kCases[i].encoded_path) << "case " << i;
  }
}

// Conversions end at the first NUL, and invalid input becomes U+FFFD or '?' rather than failing.
TEST(ConversionTest, EndAtFirstNulAndReplaceInvalid) {
  EXPECT_EQ(UnicodeToAnsi(L""), "");
  EXPECT_EQ(UnicodeToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(AnsiToUnicode(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(UnicodeToAnsi(L"\u00FC\u4E2D"), "\xC3\xBC\xE4\xB8\xAD");
  EXPECT_EQ(AnsiToUnicode("\xC3\xBC"), L"\u00FC");
  EXPECT_EQ(Utf8ToUnicode("\xFF"), L"\uFFFD");
  EXPECT_EQ(UnicodeToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
  EXPECT_EQ(AnsiToUtf8("\xC3\xBC"), "\xC3\xBC");
  EXPECT_EQ(Utf8ToAnsi(""), "");
  EXPECT_EQ(Utf8ToAnsi("x\xC3"), "x\xEF\xBF\xBD");
}

// Leading blanks and one sign are allowed, parsing stops at the first non-digit, and overflow
// clamps to the int32 limits; a sign followed by a blank gives 0.
TEST(ParseDecimalTest, Table) {
  struct Case {
    const wchar_t* text;
    std::int32_t value;
  };
  const Case kCases[] = {
      {L"", 0},          {L"abc", 0},         {L"12", 12},         {L"  7x", 7},
      {L"-5", -5},       {L"+3", 3},          {L"1 2", 1},         {L"99999999999", 2147483647},
      {L"-99999999999", -2147483647 - 1},     {L"- 4", 0},         {L"0x10", 0},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(ParseDecimal(kCases[i].text), kCases[i].value) << "case " << i;
  }
}

// Runs the trace routines with the debugger output captured in a file.
class TraceTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetDebugOutputFile(dir_.Join("out")); }
  void TearDown() override { platform::SetDebugOutputFile(""); }
  std::string Output() { return test_support::ReadFile(dir_.Join("out")); }
  test_support::TempDir dir_;
};

TEST_F(TraceTest, FormatsWithoutPrefixOrLineEnd) {
  TraceA("a%d-%s", 1, "x");
  TraceW(L"b%d-%ls", 2, L"\u00FC");
  TraceA(nullptr);
  EXPECT_EQ(Output(), "a1-xb2-\xC3\xBC");
}

// The limit counts characters, not bytes: 4095 wide characters become 8190 UTF-8 bytes.
TEST_F(TraceTest, CutsLongMessagesTo4095Characters) {
  const std::string narrow(5000, 'n');
  TraceA("%s", narrow.c_str());
  EXPECT_EQ(Output(), std::string(4095, 'n'));
  // The capture file is emptied so the wide half is checked on its own.
  test_support::WriteFile(dir_.Join("out"), "");
  const std::wstring wide(5000, L'\u00FC');
  TraceW(L"%ls", wide.c_str());
  std::string expected;
  for (int i = 0; i < 4095; ++i) expected += "\xC3\xBC";
  EXPECT_EQ(Output(), expected);
}

// The folder ends in '/' and holds this test binary.
TEST(AppDirTest, IsTheTestProgramsFolderWithTrailingSeparator) {
  const std::string dir = GetAppDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(test_support::FileExists(dir + "update_app_text_utils_test"));
  EXPECT_EQ(GetAppDirW(), AnsiToUnicode(dir));
}

}  // namespace
