#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Switches = std::map<std::wstring, std::wstring>;

TEST(CommandLineTest, ParsesTable) {
  struct Case {
    const wchar_t* text;
    Switches expected;
  };
  const Case kCases[] = {
      {L"", {}},
      {L"-channel:beta -prod:x", {{L"channel", L"beta"}, {L"prod", L"x"}}},
      {L"/Ver=1.0", {{L"ver", L"1.0"}}},
      {L"-prod:\"My App\" -ver:2", {{L"prod", L"My App"}, {L"ver", L"2"}}},
      // A missing closing quote takes the rest of the line, later switches included.
      {L"-prod:\"My App -ver:2", {{L"prod", L"My App -ver:2"}}},
      {L"-a -b", {{L"a", L""}, {L"b", L""}}},
      {L"-a b", {{L"a", L""}}},
      {L"-ver:1 -ver:2", {{L"ver", L"1"}}},
      {L"-x:", {{L"x", L""}}},
      {L"-x: -y:1", {{L"x", L""}, {L"y", L"1"}}},
      {L"-:5", {}},
      {L"--ver:1", {{L"-ver", L"1"}}},
      {L"junk text -a:1", {{L"a", L"1"}}},
      // A '-' inside text that is not a switch starts one.
      {L"foo-bar:2", {{L"bar", L"2"}}},
      {L"-", {}},
      {L"-Name", {{L"name", L""}}},
      // Only the blank separates; a tab is part of the value.
      {L"-a:1\t-b:2", {{L"a", L"1\t-b:2"}}},
      // Only ASCII letters are lower-cased.
      {L"-\u00C4B:1", {{L"\u00C4b", L"1"}}},
      {L"-q:\"\" -r:1", {{L"q", L""}, {L"r", L"1"}}},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    CommandLine line(kCases[i].text);
    EXPECT_EQ(line.switches, kCases[i].expected) << "case " << i;
    EXPECT_EQ(line.text, kCases[i].text) << "case " << i;
  }
}

TEST(CommandLineTest, GetIgnoresAsciiCaseAndGivesEmptyForAbsent) {
  CommandLine line(L"-PROD:x -Ver:1");
  EXPECT_EQ(line.Get(L"prod"), L"x");
  EXPECT_EQ(line.Get(L"PROD"), L"x");
  EXPECT_EQ(line.Get(L"vEr"), L"1");
  EXPECT_EQ(line.Get(L"channel"), L"");
}

TEST(CommandLineTest, ParseStartsAfresh) {
  CommandLine line(L"-a:1");
  line.text = L"-b:2";
  line.Parse();
  EXPECT_EQ(line.switches, (Switches{{L"b", L"2"}}));
}

}  // namespace
