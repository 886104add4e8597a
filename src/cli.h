// The command line: the sub-command and the options of "serve", in the usual single-dash style
// (-name value, -name=value, one or two dashes; parsing stops at the first non-option).
#pragma once

#include <string>
#include <vector>

namespace cli {

struct ServeOptions {
  std::string AppDir;
  long long Port = 0;
};

// What the program does after parsing its arguments.
enum class Action { Serve, Version, Exit };

struct Parsed {
  cli::Action Action = cli::Action::Serve;
  ServeOptions Serve;
  int ExitStatus = 0;   // with Action::Exit
  std::string StderrText;  // what to print to standard error before acting
};

// `args` excludes the program name. `defaultAppDir` is the app-dir default shown and used.
Parsed Parse(const std::vector<std::string>& args, const std::string& defaultAppDir);

}  // namespace cli
