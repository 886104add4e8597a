/*
 * Implements header lookup, query-parameter reading and percent-decoding for the types declared in
 * http.h. Header names match case-insensitively in ASCII. The query is split on '&' and '=' and
 * both halves are decoded as form values. Lookups stop at the first matching parameter.
 */
#include "api/http.h"

#include <algorithm>
#include <cctype>

namespace api {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The unsigned char cast keeps std::tolower defined for bytes above 127; ranges::equal also
    // fails when the lengths differ.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(name, value) for each `name=value` of the target's query, both decoded.
template <typename Fn>
bool ForEachQuery(std::string_view target, Fn&& fn) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped; a pair without '=' gets
    // an empty value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = DecodeURL(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true);
    // fn returns true to stop early, and that true is passed back to the caller as "found".
    if (fn(name, value)) return true;
  }
  return false;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (SameName(n, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Every field of that name is dropped first, so the new one moves to the end of the order.
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::string Request::Query(std::string_view name) const {
  std::string out;
  // The first match wins: for "?a=1&a=2", Query("a") gives "1".
  ForEachQuery(Target, [&](const std::string& n, std::string& v) {
    if (n != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  // True also for a bare "?flag" with no value.
  return ForEachQuery(Target, [&](const std::string& n, const std::string&) { return n == name; });
}

std::string DecodeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after '%', otherwise "%2" or "%zz" are copied unchanged. "a%20b" gives
    // "a b", and "%2B" gives a '+' that is not then read as a space.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace api
