/*
 * Signs and checks compact HMAC tokens made of three unpadded base64url parts (header, claims,
 * signature) joined by dots. SignHS256 always writes an HS256 header. VerifyToken takes the digest
 * named in the token's header, one of HS256, HS384 or HS512, and checks the signature over the
 * encoded text before it reads the claims. It then tests exp and nbf against the given time.
 */
#include "api/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>

#include "core/base64.h"

namespace api {
namespace {

using core::B64;
using core::Fail;

// Any other alg name gives nullptr, which VerifyToken rejects.
const EVP_MD* Method(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // len starts at 0, so an HMAC that writes nothing yields an empty string, which SignHS256
  // reports as failure.
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A time claim must be a number of seconds; fractions count.
core::Result<double> TimeClaim(const core::Json& claims, const char* name, bool& present) {
  auto it = claims.find(name);
  // Absent or null counts as not present and gives 0.0, which the caller ignores; 100.5 stays
  // 100.5.
  present = it != claims.end() && !it->is_null();
  if (!present) return 0.0;
  if (!it->is_number()) return Fail(core::Errorf("token claim {} is not a number", name));
  return it->get<double>();
}

}  // namespace

core::Result<std::string> SignHS256(const core::OrderedJson& claims, std::string_view secret) {
  std::string signing = core::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", B64::UrlRaw) + "." +
                        core::Base64Encode(claims.dump(), B64::UrlRaw);
  std::string sig = Hmac(EVP_sha256(), secret, signing);
  if (sig.empty()) return Fail("sign token: HMAC failed");
  return signing + "." + core::Base64Encode(sig, B64::UrlRaw);
}

core::Result<core::Json> VerifyToken(std::string_view token, std::string_view secret, core::SysTime now) {
  auto dot1 = token.find('.');
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" are malformed.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail("token is malformed");
  auto header_raw = core::Base64Decode(token.substr(0, dot1), B64::UrlRaw);
  auto claims_raw = core::Base64Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), B64::UrlRaw);
  auto sig = core::Base64Decode(token.substr(dot2 + 1), B64::UrlRaw);
  if (!header_raw || !claims_raw || !sig) return Fail("token is malformed");

  auto header = core::ParseJSON(*header_raw);
  if (!header || !header->is_object()) return Fail("token header is malformed");
  auto alg = header->find("alg");
  const EVP_MD* md = (alg != header->end() && alg->is_string()) ? Method(alg->get<std::string>()) : nullptr;
  if (md == nullptr) return Fail("token signing method is not accepted");

  // Recomputed over the encoded text as received. Sizes are compared first, then CRYPTO_memcmp,
  // whose time does not depend on where the bytes differ.
  std::string want = Hmac(md, secret, token.substr(0, dot2));
  if (want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0)
    return Fail("token signature is invalid");

  auto claims = core::ParseJSON(*claims_raw);
  if (!claims || !claims->is_object()) return Fail("token claims are malformed");
  double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  bool has_exp = false, has_nbf = false;
  auto exp = TimeClaim(*claims, "exp", has_exp);
  auto nbf = TimeClaim(*claims, "nbf", has_nbf);
  if (!exp) return Fail(exp.error());
  if (!nbf) return Fail(nbf.error());
  // exp is exclusive and nbf inclusive: with exp 100, t 99.9 passes and t 100 has expired; with
  // nbf 100, t 100 is already valid.
  if (has_exp && !(t < *exp)) return Fail("token has expired");
  if (has_nbf && t < *nbf) return Fail("token is not valid yet");
  return *claims;
}

}  // namespace api
