// Requests to the local API, run through the whole router and its handlers against a throwaway
// install directory. Input: up to four requests cut by "\n%%\n", each written as
//   METHOD TARGET
//   Header: value
//   <blank line>
//   body
// A request without an Authorization header gets a valid local session token, one without a
// Host header "127.0.0.1:9002". "$STATE" in a body stands for the sign-in state the last
// /api/auth/status answer handed out. The console and the local Syncthing are a closed loopback
// port, and the LAN browse is a fixed list, so nothing here leaves the machine: every handler
// that reaches for a peer chosen by the request needs a console token first, which fails.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/api.h"
#include "config/connected_servers.h"
#include "config/folders.h"
#include "fuzz/fuzz.h"
#include "wan/wan_sync.h"

namespace {

constexpr std::string_view kSecret = "fuzz-jwt-secret";
constexpr std::string_view kAccessToken = "fuzz-console-access-token";
constexpr std::string_view kRefreshToken = "fuzz-console-refresh-token";
constexpr std::string_view kFolderID = "00112233aabbccdd";
constexpr std::string_view kServerID = "SRV-ONE";

// A loopback port bound but never listening: every connection to it is refused at once.
int closedPort() {
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    return static_cast<int>(ntohs(addr.sin_port));  // fd stays open for the life of the process
  }();
  return port;
}

struct World {
  fuzz::TempDir dir;
  std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  api::Deps deps;
  std::unique_ptr<wan::WANSync> wanSync;
  std::unique_ptr<api::Router> router;
  std::string token;

  World() {
    fuzz::Isolate();
    std::filesystem::create_directories(dir / "source" / "inner");
    std::filesystem::create_directories(dir / "upgrade");
    fuzz::WriteText(dir / ".client.yaml", "jwt_secret: " + std::string(kSecret) + "\nbackend_url: " + closed + "\n");
    auto cfg = config::Load(dir.str());
    FUZZ_CHECK(cfg.has_value());
    deps.Cfg = *cfg;
    resetAccount();
    deps.Version = "1.0.0";
    deps.InternetCheckURL = closed + "/generate_204";
    deps.Discover = [](const core::Context&, std::chrono::nanoseconds) -> core::Result<std::vector<discovery::Server>> {
      return std::vector<discovery::Server>{
          {"Office NAS", "nas.local", "192.0.2.10", 8080, "2.1.0", std::string(kServerID)},
          {"Anonymous", "anon.local", "", 8080, "", ""},
      };
    };
    deps.UpgradeSettings.TempDir = (dir / "upgrade").string();
    deps.UpgradeSettings.ServiceTool = "/bin/false";
    wanSync = std::make_unique<wan::WANSync>(deps.Cfg, wan::WANSyncOptions{.SyncthingURL = closed,
                                                                         .HostName = [] { return "fuzz-host"; }});
    deps.WAN = wanSync.get();
    router = api::NewRouter(deps);
    auto minted = api::mintLocalSession(*deps.Cfg);
    FUZZ_CHECK(minted.has_value());
    token = *minted;
  }

  void resetAccount() {
    std::unique_lock lk(*deps.Cfg);
    deps.Cfg->Account = config::Account{"user-1", "ann@example.com", "Ann", std::string(kAccessToken),
                                        std::string(kRefreshToken), "2099-01-01T00:00:00Z"};
    deps.Cfg->BackendURL = closed;
    deps.Cfg->InstallerVersion.clear();
  }

  // The same records before every input, so that an input means the same on every run.
  void resetRecords() {
    config::Folder f;
    f.ID = std::string(kFolderID);
    f.Path = (dir / "source").string();
    f.Label = "source";
    f.AddedAt = "2024-01-01T00:00:00Z";
    f.DestDeviceID = std::string(kServerID);
    f.DestSource = "vol1";
    f.DestPath = "/backups";
    f.Status = std::string(config::kStatusSynced);
    FUZZ_CHECK(config::SaveFolders(dir.str(), {f}).has_value());
    std::error_code ec;
    std::filesystem::remove(dir / config::kConnectedServersFileName, ec);
    FUZZ_CHECK(config::AddConnectedServer(dir.str(), kServerID, "Office NAS", "127.0.0.1", closedPort(),
                                          "2024-01-01T00:00:00Z")
                   .has_value());
  }
};

api::Request parseRequest(std::string_view text, const World& w, const std::string& state) {
  api::Request req;
  auto [first, rest] = fuzz::FirstLine(text);
  auto space = first.find(' ');
  req.Method = std::string(first.substr(0, space));
  req.Target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  req.Path = api::DecodeURL(req.Target.substr(0, req.Target.find('?')), false);
  while (!rest.empty()) {
    auto [line, after] = fuzz::FirstLine(rest);
    rest = after;
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.Headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  req.Body = std::string(rest);
  for (auto at = req.Body.find("$STATE"); at != std::string::npos; at = req.Body.find("$STATE", at + state.size()))
    req.Body.replace(at, 6, state);
  if (!req.HasHeader("Host")) req.Headers.Add("Host", "127.0.0.1:9002");
  if (!req.HasHeader("Authorization")) req.Headers.Add("Authorization", "Bearer " + w.token);
  return req;
}

// The sign-in state inside an /api/auth/status answer's sign_in_url ("...%3Fstate%3D<hex>").
std::string stateOf(std::string_view body) {
  constexpr std::string_view kKey = "state%3D";
  auto at = body.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = at + kKey.size(); i < body.size() && std::isxdigit(static_cast<unsigned char>(body[i])); ++i)
    out += body[i];
  return out;
}

void checkReply(const api::Reply& res, std::string_view input) {
  FUZZ_CHECK(res.Status >= 100 && res.Status <= 599);
  std::string_view body = res.BodyView();
  // The console's tokens and the session secret never reach the browser, unless the requests
  // carried them themselves (an error message may quote what it refused, a list what was stored).
  for (std::string_view secret : {kAccessToken, kRefreshToken, kSecret}) {
    FUZZ_CHECK(body.find(secret) == std::string_view::npos || input.find(secret) != std::string_view::npos);
  }
  if (res.Header("Content-Type") == "application/json" && !res.Stream) FUZZ_CHECK(core::ParseJSON(body).has_value());
  FUZZ_CHECK(res.Header("X-Frame-Options") == "DENY");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::Shared<World>();
  w.resetAccount();
  w.resetRecords();
  std::string state;
  for (std::string_view part : fuzz::Parts(fuzz::View(data, size), 4)) {
    api::Request req = parseRequest(part, w, state);
    api::Reply res;
    // Streams (the upgrade, the restart) are not run: they act on this machine, not on input.
    w.router->Serve(req, res);
    checkReply(res, fuzz::View(data, size));
    if (req.Path == "/api/auth/status") state = stateOf(res.BodyView());
  }
  // Whatever the requests did, the record files stay readable.
  FUZZ_CHECK(config::LoadFolders(w.dir.str()).has_value());
  FUZZ_CHECK(config::LoadConnectedServers(w.dir.str()).has_value());
  return 0;
}
