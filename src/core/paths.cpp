/*
 * Lexical path rules for POSIX and Windows text, with no file-system access. Both styles share
 * CleanTail, which drops empty and "." segments and resolves ".." against a stack of kept
 * segments. The Windows functions first split off a volume with VolumeLen, clean only the rest
 * with either separator accepted, and put the volume back in front with its slashes turned into
 * backslashes.
 */
#include "core/paths.h"

#include <algorithm>

#include <vector>

namespace core::paths {

bool HasControlChar(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}
namespace {

bool IsSlash(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Cleans the part after the volume. `sep` is the separator written.
std::string CleanTail(std::string_view p, bool windows, char sep) {
  if (p.empty()) return ".";
  bool rooted = IsSlash(p[0], windows);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSlash(p[i], windows)) ++i;
    std::size_t start = i;
    while (i < p.size() && !IsSlash(p[i], windows)) ++i;
    std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    // A ".." removes the last kept segment unless that is itself a kept "..". Under a root it is
    // dropped, so "/../.." gives "/". In a relative path it is kept, so "a/../../b" gives "../b".
    if (seg == "..") {
      if (!parts.empty() && !(parts.back() == ".." )) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Length of a Windows volume: "C:" or "\\host\share" (either separator).
std::size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  // A UNC volume needs two leading separators, then a host that does not start with a separator or
  // ".", then a non-empty share. For \\nas\share\x the length is 11, ending just before the
  // separator after the share. A missing share gives 0, so the text is treated as having no
  // volume.
  if (p.size() >= 5 && IsSlash(p[0], true) && IsSlash(p[1], true) && !IsSlash(p[2], true) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !IsSlash(p[n], true)) ++n;  // host
    if (n >= p.size()) return 0;
    ++n;
    if (n >= p.size() || IsSlash(p[n], true)) return 0;
    while (n < p.size() && !IsSlash(p[n], true)) ++n;  // share
    return n;
  }
  return 0;
}

std::string FromSlash(std::string s) {
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

std::string CleanPosix(std::string_view p) { return CleanTail(p, false, '/'); }

bool IsAbsPosix(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string BasePosix(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string JoinPosix(std::string_view dir, std::string_view name) {
  // With an empty dir the name is cleaned alone, and two empty parts give an empty string rather
  // than ".".
  if (dir.empty()) return name.empty() ? std::string() : CleanPosix(name);
  return CleanPosix(std::string(dir) + "/" + std::string(name));
}

std::string CleanWindows(std::string_view p) {
  std::size_t vol = VolumeLen(p);
  std::string volume = FromSlash(std::string(p.substr(0, vol)));
  std::string_view tail = p.substr(vol);
  if (tail.empty()) {
    // A share alone stays as it is; a drive alone means its current folder.
    if (vol > 1 && IsSlash(p[0], true)) return volume;
    return volume + ".";
  }
  std::string cleaned = CleanTail(tail, true, '\\');
  return volume + cleaned;
}

bool IsAbsWindows(std::string_view p) {
  std::size_t vol = VolumeLen(p);
  if (vol == 0) return false;
  // A UNC volume is absolute by itself; a drive is absolute only when a separator follows it, so
  // "C:" and "C:x" are relative.
  if (IsSlash(p[0], true) && IsSlash(p[1], true)) return true;
  std::string_view tail = p.substr(vol);
  return !tail.empty() && IsSlash(tail[0], true);
}

std::string BaseWindows(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSlash(p.back(), true)) p.remove_suffix(1);
  // Trailing separators were stripped first, so "C:\" has shrunk to "C:"; cutting its volume
  // leaves nothing, which is reported as a single backslash.
  p = p.substr(VolumeLen(p));
  std::size_t i = p.size();
  while (i > 0 && !IsSlash(p[i - 1], true)) --i;
  p = p.substr(i);
  return p.empty() ? "\\" : std::string(p);
}

std::string JoinWindows(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanWindows(name);
  std::string d(dir);
  if (!IsSlash(d.back(), true)) d += '\\';
  return CleanWindows(d + std::string(name));
}

}  // namespace core::paths
