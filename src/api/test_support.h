// Helpers for API tests: a signed-in configuration in a temporary install directory, tokens of
// any HMAC method, and requests run straight through a Router without sockets.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "api/router.h"
#include "config/config.h"
#include "config/test_support.h"
#include "core/base64.h"

namespace api::testing {

inline constexpr const char* kSecret = "test-secret";

inline std::shared_ptr<config::Config> SignedInConfig(const config::testing::TempDir& dir,
                                                      const std::string& user = "user-1") {
  config::testing::WriteText(dir / ".client.yaml",
                             "jwt_secret: " + std::string(kSecret) + "\naccount:\n    user_id: " + user +
                                 "\n    access_token: cloud-token\n");
  auto cfg = config::Load(dir.str());
  if (!cfg) ADD_FAILURE() << cfg.error().message();
  return *cfg;
}

// A token with any header algorithm, signed with HMAC-SHA256/384/512 (or unsigned for others).
inline std::string MakeToken(const std::string& alg, const core::Json& claims, const std::string& secret = kSecret) {
  std::string signing = core::Base64Encode(core::Json{{"alg", alg}, {"typ", "JWT"}}.dump(), core::B64::UrlRaw) + "." +
                        core::Base64Encode(claims.dump(), core::B64::UrlRaw);
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), out, &len);
  return signing + "." + core::Base64Encode(std::string(reinterpret_cast<char*>(out), len), core::B64::UrlRaw);
}

inline long long NowPlus(long long seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         seconds;
}

// Runs one request through the router as the server would, with the body read out of the reply.
inline Reply Do(const Router& r, const std::string& method, const std::string& target, Headers headers = {},
                const std::string& body = "") {
  Request req;
  req.Method = method;
  req.Target = target;
  req.Path = DecodeURL(target.substr(0, target.find('?')), false);
  req.Body = body;
  req.Headers = std::move(headers);
  if (!req.HasHeader("Host")) req.Headers.Add("Host", "127.0.0.1:9002");
  Reply res;
  r.Serve(req, res);
  res.Body = std::string(res.BodyView());
  res.UseStatic = false;
  return res;
}

inline Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace api::testing
