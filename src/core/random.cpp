/*
 * Draws bytes from OpenSSL's RAND_bytes and builds integers, lower-case hex and version 4 UUIDs
 * from them. A failure of the source comes back as an error carrying OpenSSL's message.
 */
#include "core/random.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace core {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A zero-length request skips OpenSSL and yields an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Errorf("random source: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
  return out;
}

Result<std::uint64_t> RandomUint64() {
  auto b = RandomBytes(sizeof(std::uint64_t));
  if (!b) return std::unexpected(b.error());
  std::uint64_t v;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

Result<std::string> NewUUIDv4() {
  auto r = RandomBytes(16);
  if (!r) return r;
  std::string& b = *r;
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
  // (the variant), so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string_view v(b);
  return Hex(v.substr(0, 4)) + "-" + Hex(v.substr(4, 2)) + "-" + Hex(v.substr(6, 2)) + "-" +
         Hex(v.substr(8, 2)) + "-" + Hex(v.substr(10, 6));
}

}  // namespace core
