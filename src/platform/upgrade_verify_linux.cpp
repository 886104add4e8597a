/*
 * Implements the Linux build check. VerifyDownloadedBuild reads the trusted PEM key from the
 * install directory, streams the detached signature from the build's address plus ".sig" under a
 * size cap, and maps the downloaded file read-only. It then hands all three to VerifyEd25519,
 * which decodes the trimmed base64, requires exactly 64 bytes, and parses the key, refusing any
 * that is not Ed25519. The whole file is then verified in one EVP_DigestVerify call. Each step
 * returns its first failure with a message naming what was refused.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base64.h"
#include "platform/upgrade_verify.h"

namespace platform {
namespace {

// Signatures are 88 characters of base64; a few more allow a final line break and the like.
constexpr std::size_t kMaxSignatureText = 1024;
// A public key file of more than this is not one.
constexpr std::size_t kMaxKeyFile = 16 * 1024;

// The system_category message for a POSIX errno; ENOENT, for example, gives "No such file or
// directory", as the tests expect.
std::string errnoText(int err) { return std::system_category().message(err); }

// A whole file mapped into memory: Ed25519 signs the message in one piece, and a build is too
// large to copy onto the heap for it.
class MappedFile {
 public:
  // The descriptor is closed on every path. A mapping stays valid after its descriptor is closed,
  // so only the address and the size are kept.
  static core::Result<MappedFile> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::Errorf("open {}: {}", path, errnoText(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::Errorf("stat {}: {}", path, errnoText(err)));
    }
    MappedFile f;
    f.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is left unmapped and bytes() returns an empty
    // view.
    if (f.size_ > 0) {
      void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return core::Fail(core::Errorf("map {}: {}", path, errnoText(err)));
      }
      f.data_ = p;
    }
    ::close(fd);
    return f;
  }
  // The source is left with a null address so that only one object unmaps; Result needs the move
  // to return the object. Move assignment is deleted, so a live mapping can never be overwritten.
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  // Private, so only Open can make one.
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Reads 4 KiB at a time and retries reads that a signal interrupted. Open and read failures start
// with "no trusted key" so that the cause is clear.
core::Result<std::string> readKeyFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Errorf("no trusted key: open {}: {}", path.native(), errnoText(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::Errorf("no trusted key: read {}: {}", path.native(), errnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The check comes after each append. A 20 KiB file is refused after the fifth read (20480 >
    // 16384), while a file of exactly 16384 bytes passes.
    if (out.size() > kMaxKeyFile) {
      ::close(fd);
      return core::Fail(core::Errorf("trusted key {} is not a public key file", path.native()));
    }
  }
  ::close(fd);
  return out;
}

core::Result<std::string> fetchSignature(const core::Context& ctx, const core::HttpClient& http, const std::string& url) {
  std::string text;
  bool tooLong = false;
  // The sink stops the transfer once more than 1024 bytes are held. It ignores the status, so a
  // non-200 answer with a long body is also reported as too long.
  auto r = http.Stream(ctx, {"GET", url}, nullptr, [&](std::string_view chunk) {
    text.append(chunk);
    tooLong = text.size() > kMaxSignatureText;
    return !tooLong;
  });
  // tooLong is checked first, so an oversized answer is reported as such whatever Stream returns
  // after the sink ended it.
  if (tooLong) return core::Fail(core::Error("the signature file is too long"));
  if (!r) return core::Fail(core::Wrapf(r.error(), "no signature at the build's address: {}", r.error()));
  // Any status but 200, other 2xx codes included, is refused without quoting the body.
  if (r->Status != 200) return core::Fail(core::Errorf("no signature at the build's address: HTTP {}", r->Status));
  return text;
}

// Only space, tab, CR and LF are stripped, and only from the ends. The line break the signer
// appends is dropped, while any inner white space is left for Base64Decode to judge.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Status VerifyEd25519(std::string_view publicKeyPem, std::string_view message, std::string_view signatureText) {
  auto sig = core::Base64Decode(trimSpace(signatureText), core::B64::Std);
  // An empty, truncated or non-base64 text fails here, before the key is parsed, so a bad
  // signature is reported ahead of a bad key.
  if (!sig || sig->size() != 64) return core::Fail(core::Error("the signature is not the base64 of an Ed25519 signature"));

  // BIO_new_mem_buf reads the caller's memory without copying it, so publicKeyPem must outlive
  // bio, which it does within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                                                &BIO_free);
  if (!bio) return core::Fail(core::Error("out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) return core::Fail(core::Error("the trusted key is not a PEM public key"));
  // A key that parses as PEM but is RSA or another kind is refused here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return core::Fail(core::Error("the trusted key is not an Ed25519 key"));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no digest, so the digest argument is null and the message goes to
  // EVP_DigestVerify in one piece.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return core::Fail(core::Error("cannot start the signature check"));
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify returns 0 on a mismatch and a negative value on other errors; everything but
  // 1 is reported as a mismatch.
  if (ok != 1) return core::Fail(core::Error("the signature does not match the trusted key"));
  return {};
}

core::Status VerifyDownloadedBuild(const core::Context& ctx, const core::HttpClient& http, const DownloadedBuild& build) {
  // The key first: without it no download of a signature can help.
  auto key = readKeyFile(std::filesystem::path(build.AppDir) / kUpgradeKeyFileName);
  if (!key) return core::Fail(key.error());
  // The signature's address is the build's address with ".sig" added: /b/build becomes
  // /b/build.sig, as in the tests.
  auto sig = fetchSignature(ctx, http, build.URL + ".sig");
  if (!sig) return core::Fail(sig.error());
  // The file is mapped last, after the two cheaper steps, and stays mapped until the check
  // returns.
  auto file = MappedFile::Open(build.Path);
  if (!file) return core::Fail(file.error());
  return VerifyEd25519(*key, file->bytes(), *sig);
}

}  // namespace platform
