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
  EXPECT_EQ(EncodeJSON(rec, 2), "{\n  \"zeta\": 1,\n  \"alpha\": []\n}");
}

struct Rec {
  std::string name;
  std::int64_t size = 0;
  bool on = false;
  std::vector<std::string> tags;
};

Status Decode(const Json& j, Rec& r) {
  return ObjectReader(j).Field("name", r.name).Field("size", r.size).Field("on", r.on)
      .Field("tags", r.tags).Done();
}

TEST(Json, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    Rec want;
  };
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
    if (c.ok && s) {
      EXPECT_EQ(got.name, c.want.name) << c.text;
      EXPECT_EQ(got.size, c.want.size) << c.text;
      EXPECT_EQ(got.on, c.want.on) << c.text;
      EXPECT_EQ(got.tags, c.want.tags) << c.text;
    }
  }
}

}  // namespace
}  // namespace core
