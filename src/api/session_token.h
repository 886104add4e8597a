// The local session token: a compact JSON Web Token signed with an HMAC-SHA method. Minting
// always uses HS256; verification accepts HS256, HS384 and HS512 and nothing else. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace api {

// Signs `claims` (a JSON object) as an HS256 token keyed by the bytes of `secret`.
core::Result<std::string> SignHS256(const core::OrderedJson& claims, std::string_view secret);

// Checks the method (before the signature), the signature (constant time) and the time claims
// `exp` and `nbf` without leeway; returns the claims object.
core::Result<core::Json> VerifyToken(std::string_view token, std::string_view secret, core::SysTime now);

}  // namespace api
