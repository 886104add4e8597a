/*
 * Tests the session token. A token minted by SignHS256 must verify under the same secret and keep
 * its claims. A table of tokens built by MakeToken and by hand checks which methods, signatures,
 * time claims and token shapes VerifyToken accepts, judged only by whether it returns a value.
 */
#include "api/session_token.h"

#include <gtest/gtest.h>

#include "api/test_support.h"

namespace api {
namespace {

using testing::MakeToken;
using testing::NowPlus;

TEST(SessionToken, MintedTokenVerifiesAndCarriesClaims) {
  core::OrderedJson claims;
  claims["sub"] = "u";
  claims["exp"] = NowPlus(60);
  auto tok = SignHS256(claims, "k");
  ASSERT_TRUE(tok);
  auto got = VerifyToken(*tok, "k", std::chrono::system_clock::now());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["sub"], "u");
}

TEST(SessionToken, Verification) {
  const core::Json ok = {{"sub", "u"}, {"exp", NowPlus(60)}};
  std::string good = MakeToken("HS256", ok);
  std::string tampered = good;
  // Sets the middle character to 'A', or to 'B' if it already is 'A', so the token always differs
  // from the signed one in exactly one place.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token;
    bool valid;
  };
  // MakeToken signs the RS256 and none headers with HMAC-SHA256 under the right secret, so only
  // the method check can reject them. "unsigned none" keeps the header, the claims and the last
  // dot but drops the signature. "padded base64" puts a '=' after the header, which raw URL base64
  // never produces.
  const Case cases[] = {
      {"HS256", good, true},
      {"HS384", MakeToken("HS384", ok), true},
      {"HS512", MakeToken("HS512", ok), true},
      {"no exp at all", MakeToken("HS256", {{"sub", "u"}}), true},
      {"nbf now", MakeToken("HS256", {{"nbf", NowPlus(0)}}), true},
      {"RS256 header", MakeToken("RS256", ok), false},
      {"none", MakeToken("none", ok), false},
      {"unsigned none", good.substr(0, good.rfind('.') + 1), false},
      {"wrong secret", MakeToken("HS256", ok, "other"), false},
      {"tampered", tampered, false},
      {"expired", MakeToken("HS256", {{"exp", NowPlus(-1)}}), false},
      {"exp as text", MakeToken("HS256", {{"exp", std::to_string(NowPlus(60))}}), false},
      {"nbf in future", MakeToken("HS256", {{"nbf", NowPlus(60)}}), false},
      {"claims not object", MakeToken("HS256", core::Json::array()), false},
      {"two parts", "abc.def", false},
      {"four parts", good + ".x", false},
      {"empty", "", false},
      {"padded base64", good.substr(0, good.find('.')) + "=" + good.substr(good.find('.')), false},
  };
  // Read the clock after minting: "nbf now" is whole seconds taken then, and must not lie ahead.
  auto now = std::chrono::system_clock::now();
  // Every case shares the one clock reading, so "expired" is one second behind it and "nbf in
  // future" sixty seconds ahead.
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyToken(c.token, testing::kSecret, now).has_value(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace api
