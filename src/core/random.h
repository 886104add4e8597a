// The system's cryptographic random source and the texts made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

Result<std::string> RandomBytes(std::size_t n);
Result<std::uint64_t> RandomUint64();

// Lower-case hexadecimal of the bytes.
std::string Hex(std::string_view bytes);

// A version 4 UUID of the RFC 4122 variant, 36 lower-case characters.
Result<std::string> NewUUIDv4();

}  // namespace core
