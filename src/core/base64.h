// Base64 in the standard and URL-safe alphabets, with or without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

enum class B64 { Std, StdRaw, Url, UrlRaw };  // Raw: no "=" padding

std::string Base64Encode(std::string_view bytes, B64 form);
// Strict: characters outside the alphabet, wrong padding or stray bits give nullopt.
std::optional<std::string> Base64Decode(std::string_view text, B64 form);

}  // namespace core
