/*
 * Tests the Linux check. A table of VerifyEd25519 cases pairs each kind of bad key or signature
 * with its exact message. A loopback server serves the ".sig" beside a build and drives
 * VerifyDownloadedBuild through a missing key, success, an HTTP error, an oversized answer and a
 * wrong signer.
 */
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/test_loopback_server.h"
#include "platform/upgrade_test_support.h"
#include "platform/upgrade_verify.h"

namespace platform {
namespace {

using testing::SigningKey;

TEST(VerifyEd25519, AcceptsOnlyTheTrustedKeysSignatureOfTheseBytes) {
  SigningKey trusted, other, rsa(true);
  // Split into two literals so the escape \x7f is not extended by the E that follows, which is
  // itself a hex digit.
  const std::string build = "\x7f" "ELF new build";
  struct Case {
    const char* Name;
    std::string pem, message, signature, error;
  };
  // The one good signature is reused, so the changed-bytes, RSA and no-PEM cases each fail only
  // for the reason named.
  std::string good = trusted.Sign(build);
  const Case cases[] = {
      {"good", trusted.PublicPem(), build, good, ""},
      {"other key", trusted.PublicPem(), build, other.Sign(build), "the signature does not match the trusted key"},
      {"changed bytes", trusted.PublicPem(), build + "!", good, "the signature does not match the trusted key"},
      {"not base64", trusted.PublicPem(), build, "not a signature",
       "the signature is not the base64 of an Ed25519 signature"},
      {"short", trusted.PublicPem(), build, good.substr(0, 40), "the signature is not the base64 of an Ed25519 signature"},
      {"empty", trusted.PublicPem(), build, "", "the signature is not the base64 of an Ed25519 signature"},
      {"rsa key", rsa.PublicPem(), build, good, "the trusted key is not an Ed25519 key"},
      {"no pem", "hello", build, good, "the trusted key is not a PEM public key"},
  };
  for (const auto& c : cases) {
    auto s = VerifyEd25519(c.pem, c.message, c.signature);
    // A passing check maps to "", which is what the good case expects.
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.Name;
  }
}

// A build and its signature served on loopback, checked as an upgrade checks it.
TEST(VerifyDownloadedBuild, FetchesTheSignatureBesideTheBuildAndReadsTheKeyFromTheInstallDirectory) {
  SigningKey trusted;
  const std::string build = "new build bytes";
  core::testing::LoopbackServer server;
  int sigStatus = 200;
  std::string sigBody;
  // The handler reads sigStatus and sigBody at each request, so changing them between calls
  // changes the next answer without restarting the server.
  server.srv.Get("/b/build.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.status = sigStatus;
    res.set_content(sigBody, "text/plain");
  });
  server.Start();

  config::testing::TempDir dir;
  config::testing::WriteText(dir / "build", build);
  DownloadedBuild b{(dir / "build").string(), server.Url("/b/build"), dir.str()};
  core::HttpClient http({});
  auto verify = [&] {
    auto s = VerifyDownloadedBuild(core::Context::Background(), http, b);
    return s ? std::string() : s.error().message();
  };

  // The key file does not exist yet, so the first call fails on opening it even though a good
  // signature is served.
  sigBody = trusted.Sign(build);
  EXPECT_EQ(verify(), "no trusted key: open " + (dir / "upgrade-signing-key.pem").string() +
                          ": No such file or directory");

  config::testing::WriteText(dir / "upgrade-signing-key.pem", trusted.PublicPem());
  EXPECT_EQ(verify(), "");

  sigStatus = 404;
  EXPECT_EQ(verify(), "no signature at the build's address: HTTP 404");

  sigStatus = 200;
  // 5000 bytes are far past the 1024-byte cap on signature text.
  sigBody = std::string(5000, 'A');
  EXPECT_EQ(verify(), "the signature file is too long");

  // A fresh key's signature is well formed but is not the trusted key's.
  sigBody = SigningKey().Sign(build);
  EXPECT_EQ(verify(), "the signature does not match the trusted key");
}

}  // namespace
}  // namespace platform
