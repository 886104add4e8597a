/*
 * Turns the argument list into a Parsed result: a version request, serve options, or an exit with
 * a status and text for standard error. Parse walks the leading flags, reads -port through
 * ParseInt, and routes every error through Fail, which attaches the usage text.
 */
#include "cli.h"

#include <charconv>
#include <climits>
#include <optional>

#include <fmt/format.h>

namespace cli {
namespace {

// %q-style quoting for the default shown in the summary.
std::string Quote(const std::string& s) {
  // Only '"' and '\\' are escaped, so a default of C:\Program Files is shown as "C:\\Program
  // Files".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Usage(const std::string& defaultAppDir) {
  return fmt::format(
      "Usage of serve:\n"
      "  -app-dir string\n"
      "    \tCorvane Auto Backup install directory (default {})\n"
      "  -port int\n"
      "    \tOverride port (default reads from config)\n",
      Quote(defaultAppDir));
}

// Integers as the usual flag parser reads them: an optional sign, then decimal, or 0x / 0o / 0b /
// leading-0 octal, with "_" allowed between digits only when a base prefix is given.
std::optional<long long> ParseInt(std::string s) {
  // At most one sign is taken off; a second one is left for from_chars, which rejects it for an
  // unsigned target.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. "010" is octal 8, "0x10" is 16 and "0b11" is 3.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.erase(0, 2), prefixed = true;
    else if (p == 'o') base = 8, s.erase(0, 2), prefixed = true;
    else if (p == 'b') base = 2, s.erase(0, 2), prefixed = true;
    else base = 8, s.erase(0, 1), prefixed = true;
  }
  if (prefixed) {
    // An underscore must sit between digits: "0x1_0" becomes 16, while "0x_1", "0x1_" and "0x1__0"
    // are refused. Without a prefix, any "_" fails in from_chars.
    if (s.starts_with('_') || s.ends_with('_') || s.find("__") != std::string::npos) return std::nullopt;
    std::erase(s, '_');
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole string must be consumed, so "12ab" or "1 " is a parse error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!neg && v > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
  // A negative value may be one larger in magnitude than a positive one: "-9223372036854775808" is
  // accepted, and 0 - v then wraps to LLONG_MIN.
  if (neg && v > static_cast<unsigned long long>(LLONG_MAX) + 1) return std::nullopt;
  return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

// Status 2 with the message on the first line, so that line alone identifies the error.
Parsed Fail(const std::string& message, const std::string& defaultAppDir) {
  Parsed p;
  p.Action = Action::Exit;
  p.ExitStatus = 2;
  p.StderrText = message + "\n" + Usage(defaultAppDir);
  return p;
}

}  // namespace

// "version" counts only as the exact first argument. "serve" is skipped, and any other word such
// as "start" stops parsing at once, leaving the defaults.
Parsed Parse(const std::vector<std::string>& args, const std::string& defaultAppDir) {
  Parsed out;
  out.Serve.AppDir = defaultAppDir;
  std::size_t i = 0;
  if (!args.empty() && args[0] == "version") {
    out.Action = Action::Version;
    return out;
  }
  if (!args.empty() && args[0] == "serve") i = 1;

  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not an option, or a lone "-", ends parsing, and everything after
    // it is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // A third dash or an empty name is a syntax error: "---port=1" leaves "-port=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg, defaultAppDir);
    ++i;
    std::optional<std::string> value;
    // Text after "=" is the value even when empty, so "-port=" fails in ParseInt instead of taking
    // the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help is checked before unknown names, exits with status 0, and prints only the usage.
    if (name == "h" || name == "help") {
      out.Action = Action::Exit;
      out.ExitStatus = 0;
      out.StderrText = Usage(defaultAppDir);
      return out;
    }
    // The message always shows a single dash, so "--version" reports "-version".
    if (name != "app-dir" && name != "port") return Fail("flag provided but not defined: -" + name, defaultAppDir);
    if (!value) {
      // The next argument is taken as the value even when it starts with "-": "-app-dir -port"
      // sets the app dir to "-port".
      if (i >= args.size()) return Fail("flag needs an argument: -" + name, defaultAppDir);
      value = args[i++];
    }
    if (name == "app-dir") {
      out.Serve.AppDir = *value;
    } else {
      auto n = ParseInt(*value);
      if (!n) return Fail(fmt::format("invalid value {} for flag -port: parse error", Quote(*value)), defaultAppDir);
      // Any long long is accepted here; this parser applies no port range.
      out.Serve.Port = *n;
    }
  }
  return out;
}

}  // namespace cli
