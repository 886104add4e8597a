/*
 * Checks the JSON rules in both directions. It covers key order and markup escapes when encoding
 * maps and records, strict typed decoding of a small record through ObjectReader, ParseJSON's
 * nesting bound, and where PeerText cuts long texts.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Json, EncodingSortsMapsKeepsRecordOrderAndEscapesMarkup) {
  Json map = {{"zeta", 1}, {"alpha", "<a href=\"x\">&</a>"}};
  EXPECT_EQ(EncodeJSON(map), R"({"alpha":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","zeta":1})");
  OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = std::vector<int>{};
  // The record keeps insertion order, indents by 2 spaces and ends without a newline.
  EXPECT_EQ(EncodeJSON(rec, 2), "{\n  \"zeta\": 1,\n  \"alpha\": []\n}");
}

struct Rec {
  std::string Name;
  std::int64_t size = 0;
  bool on = false;
  std::vector<std::string> tags;
};

// DecodeJSON finds this overload for Rec, and the chain skips later fields after the first
// failure.
Status Decode(const Json& j, Rec& r) {
  return ObjectReader(j).Field("name", r.Name).Field("size", r.size).Field("on", r.on)
      .Field("tags", r.tags).Done();
}

TEST(Json, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    Rec want;
  };
  // 9007199254740993 is 2^53+1, which a double cannot hold, so accepting it shows integers are
  // read exactly. The "extra" key is ignored, and nulls give the default Rec. "" and trailing text
  // fail in parsing, and [] fails in ObjectReader.
  const Case cases[] = {
      {R"({"name":"n","size":9007199254740993,"on":true,"tags":["a"],"extra":{}})", true,
       {"n", 9007199254740993, true, {"a"}}},
      {R"({"name":null,"tags":null})", true, {}},
      {"null", true, {}},
      {R"({"name":5})", false, {}},
      {R"({"size":"5"})", false, {}},
      {R"({"size":1.5})", false, {}},
      {R"({"on":1})", false, {}},
      {R"({"tags":"a"})", false, {}},
      {R"({"tags":[1]})", false, {}},
      {R"([])", false, {}},
      {R"({"name":"n"} trailing)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Rec got;
    auto s = DecodeJSON(c.text, got);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    // Field values are compared only for cases that should succeed and did.
    if (c.ok && s) {
      EXPECT_EQ(got.Name, c.want.Name) << c.text;
      EXPECT_EQ(got.size, c.want.size) << c.text;
      EXPECT_EQ(got.on, c.want.on) << c.text;
      EXPECT_EQ(got.tags, c.want.tags) << c.text;
    }
  }
}

}  // namespace
}  // namespace core

namespace core {
namespace {

TEST(ParseJSON, NestingIsBounded) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // The last case nests 40 arrays, one object and 30 more arrays, 71 levels in all. The string
  // cases stay at depth 1.
  struct Case {
    std::string Name;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"100,000 levels", nested(100000), false},
      {"brackets inside strings", "[\"" + std::string(200, '[') + "\"]", true},
      {"escaped quote inside a string", "[\"\\\"" + std::string(100, '{') + "\"]", true},
      {"objects count too", std::string(40, '[') + "{\"a\":" + nested(30) + "}" + std::string(40, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJSON(c.text).has_value(), c.ok) << c.Name;
  // The message for depth 65 shows the limit, not the depth that was found.
  EXPECT_EQ(ParseJSON(nested(65)).error().message(), "json: nesting deeper than 64 levels");
}

TEST(PeerText, CutOnACharacterBoundary) {
  EXPECT_EQ(PeerText("short"), "short");
  EXPECT_EQ(PeerText(std::string(1000, 'a')), std::string(1000, 'a'));
  // Even a 30,000,000-byte text comes back as 1,000 bytes plus the ellipsis.
  EXPECT_EQ(PeerText(std::string(30'000'000, 'a')), std::string(1000, 'a') + "\u2026");
  // 999 bytes, then a three-byte character that would be split at 1,000.
  std::string split = std::string(999, 'a') + "\u20ac" + "tail";
  // The three-byte character would span bytes 999 to 1001, so it is dropped whole, together with
  // the tail.
  EXPECT_EQ(PeerText(split), std::string(999, 'a') + "\u2026");
}

}  // namespace
}  // namespace core
