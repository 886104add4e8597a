/*
 * Converts bytes to and from Base64. The four B64 forms choose the alphabet and whether "="
 * padding is written and required, and decoding turns down any text an encoder would not produce.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace core {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(B64 f) { return f == B64::Url || f == B64::UrlRaw; }
bool IsPadded(B64 f) { return f == B64::Std || f == B64::Url; }

}  // namespace

std::string Base64Encode(std::string_view in, B64 form) {
  std::string_view abc = IsUrl(form) ? kUrl : kStd;
  std::string out;
  // Four output characters for each started group of three input bytes, e.g. 5 bytes reserve
  // (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into the low 24 bits; each 6-bit slice, taken from the top, indexes the
    // alphabet.
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  // A 1-byte tail gives two characters and a 2-byte tail gives three, with the unused low bits
  // left zero; padding then fills the group to four.
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    if (rest == 2) out += abc[v >> 6 & 63];
    if (IsPadded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, B64 form) {
  std::string_view abc = IsUrl(form) ? kUrl : kStd;
  std::array<int, 256> rev;
  rev.fill(-1);
  // Reverse table from each alphabet character to its 6-bit value, with -1 for every other byte,
  // "=" included.
  for (std::size_t k = 0; k < abc.size(); ++k) rev[static_cast<unsigned char>(abc[k])] = static_cast<int>(k);

  if (IsPadded(form)) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.ends_with("==")) text.remove_suffix(2);
    else if (text.ends_with("=")) text.remove_suffix(1);
  }
  // Once padding is stripped, a length of 4k+1 cannot come from any encoding, because one
  // character carries only 6 bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is output whenever 8 bits are pending; the older high bits of acc are shifted out or
    // masked off.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace core
