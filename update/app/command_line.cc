/*
 * Splits a command line into switches in one left-to-right pass, storing lower-cased names with
 * their values in a map, and answers lookups against that map.
 */
#include "app/command_line.h"

std::wstring AsciiLower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

CommandLine::CommandLine(const std::wstring& commandLine) : text(commandLine) {
  if (!text.empty()) Parse();
}

void CommandLine::Parse() {
  switches.clear();
  const std::size_t end = text.size();
  std::size_t cursor = 0;
  // std::map::insert keeps an existing key, so the first occurrence wins; an empty name, as from
  // "-:", is dropped.
  auto insert = [this](const std::wstring& name, const std::wstring& value) {
    if (!name.empty()) switches.insert({AsciiLower(name), value});
  };
  while (cursor < end) {
    // Text before the next '-' or '/' is skipped, and a dash inside a bare word also starts a
    // switch: "a-b" yields switch b.
    std::size_t dash = text.find_first_of(L"-/", cursor);
    if (dash == std::wstring::npos) return;
    std::size_t name_start = dash + 1;
    if (name_start >= end) return;
    std::size_t sep = text.find_first_of(L" :=", name_start);
    if (sep == std::wstring::npos) {
      insert(text.substr(name_start), std::wstring());
      return;
    }
    std::wstring name = text.substr(name_start, sep - name_start);
    // A blank ends a valueless switch, and so does ':' or '=' as the last character; for example,
    // "/q x" yields q with an empty value and then skips x.
    if (text[sep] == L' ' || sep + 1 == end) {
      insert(name, std::wstring());
      cursor = sep + 1;
      continue;
    }
    std::size_t value_start = sep + 1;
    std::size_t value_end;
    // For example, -path:"C:\a b" yields path = C:\a b, and the cursor resumes just past the
    // closing quote.
    if (text[value_start] == L'"') {
      ++value_start;
      value_end = text.find(L'"', value_start);
    } else {
      value_end = text.find(L' ', value_start);
    }
    if (value_end == std::wstring::npos) {
      // No closing quote (or blank): the value is the whole rest of the text.
      insert(name, text.substr(value_start));
      return;
    }
    insert(name, text.substr(value_start, value_end - value_start));
    cursor = value_end + 1;
  }
}

// The query is lower-cased the same way as the stored keys, so Mode and mode find the same switch.
std::wstring CommandLine::Get(const std::wstring& name) const {
  auto it = switches.find(AsciiLower(name));
  return it == switches.end() ? std::wstring() : it->second;
}
