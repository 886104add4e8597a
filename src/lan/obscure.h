// The copy tool's own scheme for "obscured" passwords, the form its connection settings take for
// secrets. It hides a password from a casual glance only (the key is public): it is no protection
// for a password that leaves the process. Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lan {

// AES-256-CTR under the copy tool's fixed key with a fresh random 16-byte IV; the IV followed by
// the ciphertext, in unpadded URL-safe base64. Two calls give two different texts.
// Error: "failed to read iv: ..." when the random source fails.
core::Result<std::string> obscurePassword(std::string_view password);

}  // namespace lan
