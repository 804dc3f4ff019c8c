#ifndef UPDATE_APP_COMMAND_LINE_H_
#define UPDATE_APP_COMMAND_LINE_H_

#include <map>
#include <string>

// The updater's switch parser. A switch starts with '-' or '/', its name ends at a blank, ':' or
// '='; after ':' or '=' comes its value, in double quotes when it holds blanks. Names are stored
// lower-cased (ASCII letters only); the first occurrence of a name wins. Text that is not a
// switch is skipped. Never fails: what cannot be read is left out.
class CommandLine {
 public:
  CommandLine() = default;
  // Copies |commandLine| and parses it when it is not empty.
  explicit CommandLine(const std::wstring& commandLine);

  // Reads the switches of |text| afresh (clears the previous ones).
  void Parse();

  // Returns the value of switch |name| (matched without regard to ASCII case), or an empty
  // string when the switch is absent.
  std::wstring Get(const std::wstring& name) const;

  std::wstring text;
  std::map<std::wstring, std::wstring> switches;
};

// Lower-cases 'A'..'Z' only; every other character stays as it is.
std::wstring AsciiLower(std::wstring text);

#endif  // UPDATE_APP_COMMAND_LINE_H_
