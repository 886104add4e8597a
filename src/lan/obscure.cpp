#include "lan/obscure.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "core/base64.h"
#include "core/random.h"

namespace lan {
namespace {

// The key that rclone's obscure package publishes; every rclone reveals with it.
constexpr std::array<unsigned char, 32> kObscureKey = {
    0x9c, 0x93, 0x5b, 0x48, 0x73, 0x0a, 0x55, 0x4d, 0x6b, 0xfd, 0x7c, 0x63, 0xc8, 0x86, 0xa9, 0x2b,
    0xd3, 0x90, 0x19, 0x8e, 0xb8, 0x12, 0x8a, 0xfb, 0xf4, 0xde, 0x16, 0x2b, 0x8b, 0x95, 0xf6, 0x38,
};
constexpr std::size_t kIVSize = 16;

}  // namespace

core::Result<std::string> obscurePassword(std::string_view password) {
  auto iv = core::RandomBytes(kIVSize);
  if (!iv) return core::Fail(core::Wrapf(iv.error(), "failed to read iv: {}", iv.error()));

  std::string out = *iv;
  out.resize(kIVSize + password.size());
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kIVSize);
  const auto* src = reinterpret_cast<const unsigned char*>(password.data());
  const auto* ivp = reinterpret_cast<const unsigned char*>(iv->data());

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // CTR is a stream mode: one update yields exactly the input's length, the final adds nothing.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_ctr(), nullptr, kObscureKey.data(), ivp) != 1 ||
      EVP_EncryptUpdate(cipher.get(), dst, &n, src, static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), dst + n, &tail) != 1) {
    return core::Fail("encrypt failed");
  }
  return core::Base64Encode(out, core::B64::UrlRaw);
}

}  // namespace lan
