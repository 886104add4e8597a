/*
 * Checks bandwidth limits and exclusion patterns by hand against the copy tool's syntax, and turns
 * them into the tool's arguments. ValidateBandwidthLimit chooses one of two readings. With no
 * space or comma, the value is a size or an upload:download pair, checked by checkBandwidth and at
 * most two checkSize calls. Otherwise it is split on spaces into timetable entries, and each
 * entry's day, time and limit are checked. ValidateExcludes checks count, length and characters
 * before handing each pattern to checkGlob, and every check stops at the first problem, quoting
 * the part at fault.
 */
#include "lan/copy_options.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/json.h"
#include "core/paths.h"

namespace lan {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "off", or a decimal number with an optional unit: B, or K M G T P optionally followed by
// "i" or "iB". Stricter than the tool's reader, which takes any Go float ("1e3", "inf").
core::Status checkSize(std::string_view s) {
  // The error quotes the string handed in, which for a pair is only one side.
  auto bad = [&] { return core::Fail(core::Errorf("bad size {}", core::Quote(s))); };
  if (lower(s) == "off") return {};
  std::size_t split = 0;
  while (split < s.size() && (isDigit(s[split]) || s[split] == '.')) ++split;
  std::string_view number = s.substr(0, split);
  std::string unit = lower(s.substr(split));
  // The empty unit is listed, so a bare number passes. The digit check below still refuses an
  // empty number, as in "M" or "".
  static constexpr std::array<std::string_view, 17> kUnits{"",   "b",  "k",  "m",   "g",   "t",   "p",   "ki",  "mi",
                                                           "gi", "ti", "pi", "kib", "mib", "gib", "tib", "pib"};
  if (std::ranges::find(kUnits, unit) == kUnits.end()) return bad();
  auto dot = number.find('.');
  bool digits = std::ranges::any_of(number, isDigit);
  // A number needs at least one digit and at most one dot. "." and "1.2.3" are refused; ".5" and
  // "5." pass.
  if (!digits || (dot != std::string_view::npos && number.find('.', dot + 1) != std::string_view::npos)) return bad();
  return {};
}

// A size, or upload:download as two sizes.
core::Status checkBandwidth(std::string_view s) {
  // With no colon, substr up to npos is the whole string.
  auto colon = s.find(':');
  if (auto st = checkSize(s.substr(0, colon)); !st) return st;
  if (colon == std::string_view::npos) return {};
  // Only the first colon splits the value: "1M:2M:3M" leaves "2M:3M", which checkSize refuses.
  return checkSize(s.substr(colon + 1));
}

core::Status checkTime(std::string_view hhmm) {
  bool shape = hhmm.size() == 5 && isDigit(hhmm[0]) && isDigit(hhmm[1]) && hhmm[2] == ':' && isDigit(hhmm[3]) &&
               isDigit(hhmm[4]);
  // The hour must be at most 23, and only the minute's tens digit needs a bound: '6' or more means
  // 60 or more, as in "12:60".
  if (!shape || (hhmm[0] - '0') * 10 + (hhmm[1] - '0') > 23 || hhmm[3] > '5')
    return core::Fail(core::Errorf("bad time {} (HH:MM from 00:00 to 23:59)", core::Quote(hhmm)));
  return {};
}

core::Status checkDay(std::string_view day) {
  static constexpr std::array<std::string_view, 7> kDays{"sunday",   "monday", "tuesday", "wednesday",
                                                         "thursday", "friday", "saturday"};
  std::string d = lower(day);
  for (std::string_view full : kDays) {
    // After lowering, either the full name or its first three letters passes, so "Mon", "MONDAY"
    // and "sun" are all accepted.
    if (d == full || d == full.substr(0, 3)) return {};
  }
  return core::Fail(core::Errorf("bad day {}", core::Quote(day)));
}

core::Status checkTimetableEntry(std::string_view entry) {
  auto comma = entry.find(',');
  // Exactly one comma separates time and limit, so "08:00,2M,3M" is refused as a whole.
  if (comma == std::string_view::npos || entry.find(',', comma + 1) != std::string_view::npos)
    return core::Fail(core::Errorf("bad timetable entry {} (HH:MM,limit or Day-HH:MM,limit)", core::Quote(entry)));
  std::string_view when = entry.substr(0, comma);
  // The first dash ends the day, so "12-30" is read as the day "12" and refused there.
  if (auto dash = when.find('-'); dash != std::string_view::npos) {
    if (auto s = checkDay(when.substr(0, dash)); !s) return s;
    when.remove_prefix(dash + 1);
  }
  if (auto s = checkTime(when); !s) return s;
  return checkBandwidth(entry.substr(comma + 1));
}

// The tool's glob reader refuses these; found here, they never reach a copy.
core::Status checkGlob(std::string_view glob) {
  int stars = 0;
  int brackets = 0;
  bool braces = false;
  bool escaped = false;
  // A run of stars is checked when a non-star ends it and again after the loop, so "***" fails
  // wherever it stands.
  for (char c : glob) {
    if (c != '*') {
      if (stars > 2) return core::Fail(core::Error("more than two stars in a row"));
      stars = 0;
    }
    // A backslash makes the next character literal, so "a\]" passes.
    if (escaped) {
      escaped = false;
      continue;
    }
    // Inside brackets only nested brackets are counted: "[[a]]" opens two levels and closes both.
    // Braces and backslashes there are not treated as special.
    if (brackets > 0) {
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      continue;
    }
    switch (c) {
      case '\\': escaped = true; break;
      case '*': ++stars; break;
      case '[': ++brackets; break;
      case ']': return core::Fail(core::Error("']' without '['"));
      // Braces may not nest, so "{a,{b}}" fails at its second opening brace.
      case '{':
        if (braces) return core::Fail(core::Error("'{' inside '{...}'"));
        braces = true;
        break;
      case '}':
        if (!braces) return core::Fail(core::Error("'}' without '{'"));
        braces = false;
        break;
      default: break;
    }
  }
  // These checks catch a trailing run of stars and anything left open at the end.
  if (stars > 2) return core::Fail(core::Error("more than two stars in a row"));
  if (brackets > 0) return core::Fail(core::Error("'[' without ']'"));
  if (braces) return core::Fail(core::Error("'{' without '}'"));
  return {};
}

}  // namespace

core::Status ValidateBandwidthLimit(std::string_view limit) {
  // Empty means no limit, and CopyOptionArgs then adds no --bwlimit.
  if (limit.empty()) return {};
  if (limit.size() > kMaxBandwidthLimitBytes)
    return core::Fail(core::Errorf("longer than {} bytes", kMaxBandwidthLimitBytes));
  if (core::paths::HasControlChar(limit)) return core::Fail(core::Error("it contains a control character"));
  // With no space or comma, the value is a plain size or pair. Anything else is read as a
  // timetable, so "10M --config=/x" fails on the entry "10M", which has no comma.
  if (limit.find_first_of(" ,") == std::string_view::npos) return checkBandwidth(limit);
  for (std::size_t pos = 0; pos < limit.size();) {
    // min turns a missing space (npos) into the string's end, which closes the last entry.
    auto end = std::min(limit.find(' ', pos), limit.size());
    // Empty pieces from leading, trailing or doubled spaces are skipped.
    if (end > pos) {
      if (auto s = checkTimetableEntry(limit.substr(pos, end - pos)); !s) return s;
    }
    pos = end + 1;
  }
  return {};
}

core::Status ValidateExcludes(const std::vector<std::string>& patterns) {
  // The count is checked before any pattern, so too many patterns fail even when each one is
  // valid.
  if (patterns.size() > kMaxExcludes) return core::Fail(core::Errorf("more than {} patterns", kMaxExcludes));
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    // Errors number the patterns from 1.
    const std::size_t n = i + 1;
    if (p.empty()) return core::Fail(core::Errorf("pattern {} is empty", n));
    if (p.size() > kMaxExcludeBytes)
      return core::Fail(core::Errorf("pattern {} is longer than {} bytes", n, kMaxExcludeBytes));
    if (core::paths::HasControlChar(p)) return core::Fail(core::Errorf("pattern {} contains a control character", n));
    // Glob errors quote the pattern instead of giving its number.
    if (auto s = checkGlob(p); !s) return core::Fail(core::Errorf("pattern {}: {}", core::Quote(p), s.error()));
  }
  return {};
}

std::vector<std::string> CopyOptionArgs(std::string_view bandwidthLimit, const std::vector<std::string>& excludes) {
  std::vector<std::string> args;
  // Builds only; nothing is checked here. Each value is an argument of its own, so spaces and
  // leading dashes stay inside one value.
  if (!bandwidthLimit.empty()) {
    args.emplace_back("--bwlimit");
    args.emplace_back(bandwidthLimit);
  }
  for (const auto& p : excludes) {
    args.emplace_back("--exclude");
    args.push_back(p);
  }
  return args;
}

}  // namespace lan
