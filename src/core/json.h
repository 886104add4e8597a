// JSON as the program writes and reads it. Writing: objects built from maps (Json) list keys in
// sorted order, records (OrderedJson) list fields in the order they were added, and <, >, & inside
// texts become \u003c, \u003e, \u0026. Reading is strict about types (a text where a number belongs
// is an error), ignores unknown keys, and leaves a field empty when its key is missing or null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact when indent < 0, else pretty with `indent` spaces per level. No final newline.
std::string EncodeJSON(const Json& v, int indent = -1);
std::string EncodeJSON(const OrderedJson& v, int indent = -1);

// Text in double quotes with backslash escapes, for messages that quote a value.
std::string Quote(std::string_view s);

// Parses one JSON document; trailing non-space text is an error, and so is nesting deeper than
// kMaxJSONDepth (deeper values would exhaust the stack of whatever walks them later).
inline constexpr int kMaxJSONDepth = 64;
Result<Json> ParseJSON(std::string_view text);

// A text a peer sent (an error message), bounded for storing and showing: at most 1,000 bytes,
// cut on a UTF-8 character boundary, with "…" appended when it was cut.
std::string PeerText(std::string_view text);

// Decoders for the value types records hold. A null leaves `out` unchanged.
Status Decode(const Json& j, std::string& out);
Status Decode(const Json& j, std::int64_t& out);
Status Decode(const Json& j, int& out);
Status Decode(const Json& j, bool& out);
Status Decode(const Json& j, std::map<std::string, std::string>& out);

template <typename T>
Status Decode(const Json& j, std::vector<T>& out);

// Reads the fields of one object. The first failure is kept and later fields are skipped.
class ObjectReader {
 public:
  // `j` must be an object or null (null reads as an object without keys).
  explicit ObjectReader(const Json& j);

  template <typename T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!err_ && obj_ != nullptr) {
      auto it = obj_->find(key);
      if (it != obj_->end() && !it->is_null()) {
        if (auto s = Decode(*it, out); !s) err_ = Errorf("json: field \"{}\": {}", key, s.error());
      }
    }
    return *this;
  }

  Status Done() const { return err_ ? Status(std::unexpected(*err_)) : Status(); }

 private:
  const Json* obj_ = nullptr;
  std::optional<Error> err_;
};

// The JSON type name used in decoding errors ("string", "number", ...).
std::string JsonTypeName(const Json& j);

template <typename T>
Status Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return Fail(Errorf("json: cannot decode {} into a list", JsonTypeName(j)));
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (auto s = Decode(e, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Decodes a whole document (text) into a value through its Decode overload.
template <typename T>
Status DecodeJSON(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j) return std::unexpected(j.error());
  return Decode(*j, out);
}

}  // namespace core
