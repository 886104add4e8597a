// The command line: the sub-command and the options of "serve", in the usual single-dash style
// (-name value, -name=value, one or two dashes; parsing stops at the first non-option).
#pragma once

#include <string>
#include <vector>

namespace cli {

struct ServeOptions {
  std::string appDir;
  long long port = 0;
};

struct Parsed {
  enum class Action { Serve, Version, Exit } action = Action::Serve;
  ServeOptions serve;
  int exitStatus = 0;   // with Action::Exit
  std::string stderrText;  // what to print to standard error before acting
};

// `args` excludes the program name. `defaultAppDir` is the app-dir default shown and used.
Parsed Parse(const std::vector<std::string>& args, const std::string& defaultAppDir);

}  // namespace cli
