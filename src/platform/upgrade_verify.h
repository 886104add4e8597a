// Whether a downloaded build of the program comes from its publisher, checked before anything
// copies or runs it. Linux: a detached Ed25519 signature, fetched from the build's address followed
// by ".sig" (the base64 of the 64-byte signature over the whole file), checked against the PEM
// public key `upgrade-signing-key.pem` in the install directory. Windows: a valid Authenticode
// signature whose signer is the signer of the running executable. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

namespace platform {

inline constexpr std::string_view kUpgradeKeyFileName = "upgrade-signing-key.pem";

struct DownloadedBuild {
  std::string Path;    // the file as downloaded
  std::string URL;     // the address it was downloaded from
  std::string AppDir;  // the install directory
};

// Success, or why the build is refused ("no signature at the build's address: ...").
// `http` fetches whatever the check needs from the network.
core::Status VerifyDownloadedBuild(const core::Context& ctx, const core::HttpClient& http, const DownloadedBuild& build);

// The Linux check on data in memory: `signatureText` is the base64 of an Ed25519 signature of
// `message` (surrounding white space ignored), `publicKeyPem` a PEM public key.
core::Status VerifyEd25519(std::string_view publicKeyPem, std::string_view message, std::string_view signatureText);

}  // namespace platform
