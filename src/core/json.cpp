/*
 * Turns Json values into text and back under the program's rules. Encoding passes nlohmann's
 * output through a rewrite of <, > and &. Parsing first bounds the nesting depth with a cheap scan
 * and only then hands the text to nlohmann. The Decode overloads check each value's type before
 * copying it into `out`. TypeError and JsonTypeName give every type mismatch the same wording,
 * which ObjectReader's constructor also uses for a non-object.
 */
#include "core/json.h"

#include <algorithm>

#include <limits>

namespace core {
namespace {

// nlohmann writes <, > and & verbatim; the program's JSON always escapes them. They can only occur
// inside strings (never in JSON syntax), so rewriting the encoded text is exact.
std::string EscapeHTMLChars(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string Encode(const J& v, int indent) {
  // Passing ensure_ascii as false keeps non-ASCII text as UTF-8, and the replace handler
  // substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return EscapeHTMLChars(v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives a message such as "json: cannot decode string into integer".
Error TypeError(const Json& j, std::string_view want) {
  return Errorf("json: cannot decode {} into {}", JsonTypeName(j), want);
}

}  // namespace

std::string EncodeJSON(const Json& v, int indent) { return Encode(v, indent); }
std::string EncodeJSON(const OrderedJson& v, int indent) { return Encode(v, indent); }

std::string Quote(std::string_view s) {
  // Dumps the text as a JSON string, so quotes and control characters get JSON escapes. Unlike
  // EncodeJSON, it leaves <, > and & as they are.
  return Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The deepest nesting of arrays and objects in the text, counting no brackets inside strings.
// Stops counting once past the limit.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  // The loop stops once deepest passes kMaxJSONDepth, so 100,000 opening brackets cost only 65
  // steps.
  for (std::size_t i = 0; i < text.size() && deepest <= kMaxJSONDepth; ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

std::string PeerText(std::string_view text) {
  constexpr std::size_t kMax = 1000;
  if (text.size() <= kMax) return std::string(text);
  // The cut starts at byte 1000, the first byte left out. Backing up over continuation bytes
  // (10xxxxxx) lands on the lead byte of a split character, which is dropped too. For example,
  // with 999 ASCII bytes followed by a three-byte character, text[1000] is a continuation byte and
  // cut backs up to 999.
  std::size_t cut = kMax;
  // Back up over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

Result<Json> ParseJSON(std::string_view text) {
  // The depth check runs first, so the library never walks text nested deeper than the limit.
  if (NestingDepth(text) > kMaxJSONDepth) return Fail(Errorf("json: nesting deeper than {} levels", kMaxJSONDepth));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    // Strips everything up to and including "] ", the library's bracketed tag.
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return Fail(Errorf("json: {}", what));
  }
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    // The default covers integer, unsigned and float values, and any other kind the library has.
    default: return "number";
  }
}

Status Decode(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(TypeError(j, "string"));
  out = j.get<std::string>();
  return {};
}

Status Decode(const Json& j, std::int64_t& out) {
  if (j.is_null()) return {};
  // The library stores non-negative integers as unsigned, so a value above INT64_MAX is refused
  // rather than wrapped.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail(Error("json: number out of range"));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // A float such as 1.5 fails here, because it is not an integer.
  if (!j.is_number_integer()) return Fail(TypeError(j, "integer"));
  out = j.get<std::int64_t>();
  return {};
}

Status Decode(const Json& j, int& out) {
  // Starting v from out means a null, which leaves v untouched, writes back the old value. The
  // range check is done on the 64-bit value before narrowing.
  std::int64_t v = out;
  if (auto s = Decode(j, v); !s) return s;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return Fail(Error("json: number out of range"));
  out = static_cast<int>(v);
  return {};
}

Status Decode(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(TypeError(j, "bool"));
  out = j.get<bool>();
  return {};
}

Status Decode(const Json& j, std::map<std::string, std::string>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError(j, "object"));
  // Entries are built in a local map, so a failing entry leaves `out` unchanged. A null entry
  // becomes "", because each `s` starts empty.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) {
    std::string s;
    if (auto st = Decode(v, s); !st) return st;
    m.emplace(k, std::move(s));
  }
  out = std::move(m);
  return {};
}

// For null, obj_ stays null and err_ empty, so every Field is a no-op and Done succeeds. Any other
// non-object records the error.
ObjectReader::ObjectReader(const Json& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = TypeError(j, "object");
  }
}

}  // namespace core
