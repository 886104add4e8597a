// Authenticode: the platform's trust verification must accept the downloaded file, and the
// certificate that signed it must be the one that signed the running executable.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <iterator>
#include <memory>
#include <vector>

#include "platform/upgrade_verify.h"
#include "platform/utf16_windows.h"

// MSVC links the two libraries from here; other toolchains name them on the link line.
#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#pragma comment(lib, "crypt32")
#endif

namespace platform {
namespace {

// Asks WinVerifyTrust with no UI and with revocation checked along the whole chain. The second
// call, with WTD_STATEACTION_CLOSE, frees the state the first left in data, and it runs whatever
// the first returned.
core::Status trusted(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (rc == TRUST_E_NOSIGNATURE) return core::Fail(core::Error("the file carries no code signature"));
  // Any other failure is shown as its code in eight hex digits.
  if (rc != ERROR_SUCCESS) return core::Fail(core::Errorf("the code signature is not trusted (0x{:08x})", static_cast<unsigned long>(rc)));
  return {};
}

using CertPtr = std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)>;

// The certificate of the file's first signer.
core::Result<CertPtr> signerCertificate(const std::wstring& path) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  // Opens the signature embedded in the file, giving the message and a store of the certificates
  // it carries.
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr))
    return core::Fail(core::Error("the file carries no code signature"));
  DWORD size = 0;
  ::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size);
  std::vector<BYTE> buf(size);
  CertPtr cert(nullptr, &::CertFreeCertificateContext);
  if (size > 0 && ::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
    auto* info = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
    // The signer's certificate is found in the store by issuer and serial number, both taken from
    // the signer info held in buf.
    CERT_INFO wanted{};
    wanted.Issuer = info->Issuer;
    wanted.SerialNumber = info->SerialNumber;
    cert.reset(::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
                                            &wanted, nullptr));
  }
  ::CryptMsgClose(msg);
  ::CertCloseStore(store, 0);
  // Also covers a signer info of size 0, a failed second read, or a certificate missing from the
  // store.
  if (!cert) return core::Fail(core::Error("the signer's certificate is missing"));
  return cert;
}

}  // namespace

core::Status VerifyDownloadedBuild(const core::Context&, const core::HttpClient&, const DownloadedBuild& build) {
  std::wstring downloaded = Widen(build.Path);
  // Trust is checked first, so an unsigned or untrusted download is refused before the running
  // executable is looked at.
  if (auto s = trusted(downloaded); !s) return s;
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // n equal to the buffer size means the name was cut short, so that is refused as well as 0.
  if (n == 0 || n == std::size(self)) return core::Fail(core::Error("cannot find the running executable"));
  auto mine = signerCertificate(std::wstring(self, n));
  if (!mine) return core::Fail(core::Wrapf(mine.error(), "the running executable is not signed: {}", mine.error()));
  auto theirs = signerCertificate(downloaded);
  if (!theirs) return core::Fail(theirs.error());
  // CertCompareCertificate compares issuer and serial number, so a renewed certificate with a new
  // serial counts as another signer.
  if (!::CertCompareCertificate(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, (*mine)->pCertInfo, (*theirs)->pCertInfo))
    return core::Fail(core::Error("the file is signed by another signer than the running executable"));
  return {};
}

}  // namespace platform
