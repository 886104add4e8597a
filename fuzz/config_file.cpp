// .client.yaml as config::Load reads it from the install directory. Input: the file's text.
// A file that loads is saved and loaded again, and must come back with every field the same.
#include "config/config.h"
#include "fuzz/fuzz.h"

namespace {

void checkSame(const config::Config& a, const config::Config& b) {
  FUZZ_CHECK(a.Account == b.Account);
  FUZZ_CHECK(a.JWTSecret == b.JWTSecret);
  FUZZ_CHECK(a.Port == b.Port);
  FUZZ_CHECK(a.BackendURL == b.BackendURL);
  FUZZ_CHECK(a.InstallerVersion == b.InstallerVersion);
  FUZZ_CHECK(a.MachineFingerprint == b.MachineFingerprint);
  FUZZ_CHECK(a.MachineIDs == b.MachineIDs);
  FUZZ_CHECK(a.SyncthingDeviceID == b.SyncthingDeviceID);
  FUZZ_CHECK(a.SyncthingRelayURL == b.SyncthingRelayURL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TempDir dir;
  fuzz::WriteText(dir / config::kConfigFileName, fuzz::View(data, size));
  auto first = config::Load(dir.str());
  if (!first) return 0;
  auto saved = (*first)->Save();
  FUZZ_CHECK(saved.has_value());
  auto again = config::Load(dir.str());
  if (!again) std::fprintf(stderr, "reload failed: %s\n", again.error().message().c_str());
  FUZZ_CHECK(again.has_value());
  checkSame(**first, **again);
  return 0;
}
