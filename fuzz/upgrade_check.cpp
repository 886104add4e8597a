// The console's answer to the upgrade check, as the check and the offer's validation read it.
// Input: the installed version on the first line, then the answer "<status>\n<body>" (or a bare
// body, answered with 200). The console is a scripted server on loopback. An answer that
// decodes survives its JSON form unchanged, and an offer that passes validation names an http or
// https address of printable characters and a version.
#include "fuzz/fuzz.h"
#include "upgrade/upgrade.h"

namespace {

struct World {
  fuzz::Peer console;
  core::HttpClient http{{.Timeout = std::chrono::seconds(2), .FollowRedirects = false, .MaxBody = 1u << 20}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::Shared<World>();
  auto [installed, answer] = fuzz::FirstLine(fuzz::View(data, size));
  w.console.Script({fuzz::ParseAnswer(answer)});
  auto r = upgrade::Check(core::Context::Background(), w.http, w.console.Base(), std::string(installed));
  if (!r) return 0;

  upgrade::CheckResponse back;
  FUZZ_CHECK(upgrade::Decode(core::Json::parse(upgrade::ToJSON(*r).dump()), back).has_value());
  FUZZ_CHECK(back.LatestVersion == r->LatestVersion && back.CurrentVersion == r->CurrentVersion &&
             back.HasUpdate == r->HasUpdate && back.Binaries == r->Binaries && back.Platform == r->Platform &&
             back.Client == r->Client);

  const std::string url = upgrade::OfferedBuild(*r);
  if (url.empty() || !upgrade::ValidateOffer(*r)) return 0;
  FUZZ_CHECK(r->HasUpdate);
  std::string scheme = url.substr(0, url.find("://"));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(scheme == "http" || scheme == "https");
  for (char c : url) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
  FUZZ_CHECK(!r->LatestVersion.empty() && r->LatestVersion.size() <= 64);
  return 0;
}
