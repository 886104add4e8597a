// From a downloaded file to the swap: where the files live, the verification, and the hand-over.
#include <system_error>

#include "platform/upgrade_swap.h"
#include "platform/upgrade_verify.h"
#include "upgrade/upgrade.h"

namespace upgrade {

namespace fs = std::filesystem;

fs::path TempDir(const Settings& s) {
  if (!s.TempDir.empty()) return s.TempDir;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path DownloadPath(const Settings& s) {
  return TempDir(s) / (std::string(kDownloadPrefix) + std::string(platform::DaemonExecutableName()));
}

fs::path VerifiedPath(const Settings& s) {
  fs::path p = DownloadPath(s);
  p += ".verified";
  return p;
}

fs::path TargetPath(const std::string& appDir) { return fs::path(appDir) / platform::DaemonExecutableName(); }

core::Status VerifyBuild(const core::Context& ctx, const core::HttpClient& http, const Settings& s,
                         const std::string& url, const std::string& appDir) {
  fs::path downloaded = DownloadPath(s);
  core::Status ok = platform::VerifyDownloadedBuild(ctx, http, {downloaded.string(), url, appDir});
  if (ok) {
    // Only this process writes in the download's name, and only under the in-progress flag; the
    // rename keeps what was checked apart from whatever a later upgrade downloads.
    std::error_code ec;
    fs::rename(downloaded, VerifiedPath(s), ec);
    if (ec) ok = core::Fail(core::Errorf("rename {}: {}", downloaded.string(), ec.message()));
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(downloaded, ec);  // best effort: a refused build is not kept
    return core::Fail(core::Wrapf(ok.error(), "downloaded build failed verification: {}", ok.error()));
  }
  return {};
}

core::Status scheduleDeviceAdminSwap(const Settings& s, const fs::path& downloaded, const fs::path& target) {
  return platform::LaunchSwap({downloaded.string(), target.string(), TempDir(s).string(), s.ServiceTool});
}

}  // namespace upgrade
