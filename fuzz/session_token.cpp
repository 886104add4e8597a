// The local session token as the router verifies it. Input: a mode line, then
//   "raw": the token as sent;
//   "signed": the header JSON, "\n%%\n", the claims JSON, each signed with the right secret and
//             the method the header names, so that the checks behind the signature are reached.
// A verified token's claims are the claims sent; a token minted from an object's claims
// verifies to them unless its own time claims refuse it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "api/session_token.h"
#include "core/base64.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";

std::string sign(std::string_view alg, std::string_view input) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string algOf(std::string_view header) {
  auto j = core::ParseJSON(header);
  if (!j || !j->is_object()) return {};
  auto it = j->find("alg");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto now = std::chrono::system_clock::now();
  auto [mode, rest] = fuzz::FirstLine(fuzz::View(data, size));
  if (mode != "signed") {
    auto claims = api::VerifyToken(rest, kSecret, now);
    if (claims) FUZZ_CHECK(claims->is_object());
    return 0;
  }
  auto parts = fuzz::Parts(rest, 2);
  std::string_view header = parts[0];
  std::string_view claimsText = parts.size() > 1 ? parts[1] : std::string_view();
  std::string signing = core::Base64Encode(header, core::B64::UrlRaw) + "." +
                        core::Base64Encode(claimsText, core::B64::UrlRaw);
  const std::string alg = algOf(header);
  std::string token = signing + "." + core::Base64Encode(sign(alg, signing), core::B64::UrlRaw);
  auto verified = api::VerifyToken(token, kSecret, now);
  if (verified) {
    FUZZ_CHECK(alg == "HS256" || alg == "HS384" || alg == "HS512");
    FUZZ_CHECK(*verified == core::ParseJSON(claimsText).value());
  }
  // Any other secret refuses the same token.
  FUZZ_CHECK(!api::VerifyToken(token, "another-secret", now));

  // Minting from claims that are an object.
  if (auto parsed = core::ParseJSON(claimsText); parsed && parsed->is_object()) {
    auto ordered = core::OrderedJson::parse(parsed->dump());
    auto minted = api::SignHS256(ordered, kSecret);
    FUZZ_CHECK(minted.has_value());
    auto back = api::VerifyToken(*minted, kSecret, now);
    // With an accepted method in the header, the token above differs from the minted one only
    // in its header: both verify or neither.
    if (alg == "HS256" || alg == "HS384" || alg == "HS512") FUZZ_CHECK(back.has_value() == verified.has_value());
    if (back) FUZZ_CHECK(*back == *parsed);
  }
  return 0;
}
