/*
 * Tests the INI reader. Ini is built from a wide path and ReadString looks a key up in one
 * section, reporting whether it was found and writing the value into a StringW. Each case writes a
 * real file into a temporary folder first. The cases cover values of many lengths, missing keys,
 * sections or files, empty and null paths, and paths near 260 characters.
 */
#include "base/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "support/test_support.h"

namespace zarn::base {
namespace {

using test_support::TempDir;
using test_support::WriteFile;

// Turns a narrow path into the wide form that the Ini constructor takes.
std::wstring Wide(const std::string& text) { return platform::SystemToWide(text); }

// The key also appears in an earlier [OTHER] section with the value "wrong", so a match outside
// [APP] would show as a wrong value.
TEST(IniTest, ReadStringFindsValuesOfEveryLength) {
  TempDir dir;
  struct Case {
    std::string line;  // the key's line in [APP], or empty for no such line
    bool found;
    std::wstring value;
  };
  const Case kCases[] = {
      {"CurWallpaper=/home/u/sea.mp4", true, L"/home/u/sea.mp4"},
      {"CurWallpaper=" + std::string(253, 'a'), true, std::wstring(253, L'a')},  // one read
      {"CurWallpaper=" + std::string(254, 'b'), true, std::wstring(254, L'b')},  // fills 255
      {"CurWallpaper=" + std::string(1278, 'c'), true, std::wstring(1278, L'c')},
      {"CurWallpaper=" + std::string(2000, 'd'), true, std::wstring(2000, L'd')},  // 2,303
      {"CurWallpaper=" + std::string(5000, 'e'), true, std::wstring(5000, L'e')},
      {"CurWallpaper=", true, L""},  // present but empty
      {"curwallpaper = /x/\xc3\xa9t\xc3\xa9.mp4 ", true, L"/x/\u00e9t\u00e9.mp4"},
      {"OtherKey=1", false, L""},  // key missing
  };
  // Each case gets its own file name, so no earlier file is read by mistake.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    std::string path = dir.Join("config" + std::to_string(i) + ".ini");
    WriteFile(path, "[OTHER]\nCurWallpaper=wrong\n[APP]\n" + c.line + "\n");
    Ini ini(Wide(path).c_str());
    // Starting from "stale" shows that ReadString overwrites the value, even when the key is
    // missing and the result is empty.
    StringW value(L"stale");
    EXPECT_EQ(ini.ReadString(L"APP", L"CurWallpaper", value), c.found) << "case " << i;
    EXPECT_EQ(static_cast<std::wstring>(value), c.value) << "case " << i;
  }
}

// A missing file or section still clears the value, but an empty or null path returns false before
// touching it.
TEST(IniTest, MissingFileSectionOrPathGivesFalse) {
  TempDir dir;
  std::string path = dir.Join("config.ini");
  WriteFile(path, "[APP]\nCurWallpaper=/w.mp4\n");

  StringW value(L"stale");
  EXPECT_FALSE(Ini(Wide(dir.Join("absent.ini")).c_str()).ReadString(L"APP", L"CurWallpaper",
                                                                     value));
  EXPECT_STREQ(value.c_str(), L"");

  value = StringW(L"stale");
  EXPECT_FALSE(Ini(Wide(path).c_str()).ReadString(L"NOAPP", L"CurWallpaper", value));
  EXPECT_STREQ(value.c_str(), L"");

  // An empty path never reaches the file system and leaves the value alone.
  value = StringW(L"stale");
  EXPECT_FALSE(Ini(L"").ReadString(L"APP", L"CurWallpaper", value));
  EXPECT_STREQ(value.c_str(), L"stale");
  EXPECT_FALSE(Ini(nullptr).ReadString(L"APP", L"CurWallpaper", value));
  EXPECT_STREQ(value.c_str(), L"stale");
}

// Paths of up to 259 characters read normally, while 260 and 300 characters give false and an
// empty value.
TEST(IniTest, PathsOf260CharactersAreCutTo259) {
  TempDir dir;
  auto file_of_length = [&](std::size_t length) {
    std::string path = dir.path() + "/c";
    // The padding brings the total to the wanted length, with 4 counting ".ini": a 20-character
    // prefix and length 258 add 234 'x' characters.
    path += std::string(length - path.size() - 4, 'x') + ".ini";
    return path;
  };
  struct Case {
    std::size_t length;
    bool found;
  };
  const Case kCases[] = {{258, true}, {259, true}, {260, false}, {300, false}};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    std::string path = file_of_length(kCases[i].length);
    ASSERT_EQ(path.size(), kCases[i].length);
    WriteFile(path, "[APP]\nCurWallpaper=/w.mp4\n");
    StringW value;
    EXPECT_EQ(Ini(Wide(path).c_str()).ReadString(L"APP", L"CurWallpaper", value),
              kCases[i].found)
        << "case " << i;
    EXPECT_STREQ(value.c_str(), kCases[i].found ? L"/w.mp4" : L"") << "case " << i;
  }
}

}  // namespace
}  // namespace zarn::base
