#include <string>
#include <vector>

#include "app/text_utils.h"
#include "updater_app.h"

// Hands the arguments to the updater as one command line and always ends with exit code 0.
int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(AnsiToUnicode(argv[i]));
  {
    UpdaterApp app;
    app.Run(0, JoinCommandLine(args.data(), args.size()));
  }
  return 0;
}
