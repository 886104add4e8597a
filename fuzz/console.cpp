// The cloud console's answers, as the console operations and the session renewal read them.
// Input: an operation line, a token line, then the console's answers cut by "\n%%\n", each
// "<status>\n<body>" (a part without a status line is a 200 with that body). The console is a
// scripted server on loopback. Whatever it answers, an error text never carries the token the
// request was sent with (one that starts "secret-"), and each record that comes back survives
// its JSON form unchanged.
#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"
#include "cloud/session.h"
#include "config/config.h"
#include "fuzz/fuzz.h"

namespace {

struct World {
  fuzz::Peer console;
  fuzz::TempDir dir;
  std::shared_ptr<config::Config> Cfg;

  World() {
    cloud::SetRequestTimeout(std::chrono::seconds(2));
    fuzz::WriteText(dir / ".client.yaml", "jwt_secret: s\n");
    auto loaded = config::Load(dir.str());
    FUZZ_CHECK(loaded.has_value());
    Cfg = *loaded;
  }
};

template <typename T>
void checkForm(const T& record) {
  T back{};
  FUZZ_CHECK(cloud::Decode(core::Json::parse(cloud::ToJSON(record).dump()), back).has_value());
  FUZZ_CHECK(back == record);
}

template <typename T>
void checkForms(const std::vector<T>& list) {
  for (const auto& r : list) checkForm(r);
}

// Checked for tokens that no text of the program's own could contain by chance.
void checkError(const core::Error& err, std::string_view token) {
  if (token.starts_with("secret-") && token.size() >= 12) FUZZ_CHECK(err.message().find(token) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::Shared<World>();
  auto parts = fuzz::Parts(fuzz::View(data, size), 16);
  auto [op, rest] = fuzz::FirstLine(parts[0]);
  const std::string token(fuzz::FirstLine(rest).first);
  std::vector<fuzz::Answer> answers;
  for (std::size_t i = 1; i < parts.size(); ++i) answers.push_back(fuzz::ParseAnswer(parts[i]));
  w.console.Script(std::move(answers));

  const auto ctx = core::Context::Background();
  const std::string base = w.console.Base();
  auto check = [&](const auto& result) {
    if (!result) checkError(result.error(), token);
  };
  if (op == "user") {
    auto u = cloud::FetchUser(ctx, base, token);
    check(u);
    if (u) checkForm(*u);
  } else if (op == "servers") {
    auto s = cloud::FetchServers(ctx, base, token);
    check(s);
    if (s) checkForms(*s);
  } else if (op == "backups") {
    auto b = cloud::FetchBackups(ctx, base, token, "machine-1");
    check(b);
    if (b) checkForms(*b);
  } else if (op == "create") {
    auto b = cloud::CreateBackup(ctx, base, token, "SRV", "machine-1", "/home/ann", "/vol/ann", true);
    check(b);
    if (b) checkForm(*b);
  } else if (op == "delete") {
    check(cloud::DeleteBackup(ctx, base, token, "backup-1"));
  } else if (op == "register") {
    auto m = cloud::RegisterMachine(ctx, base, token, "org-1", "fp", "host", "linux", "1.0.0", "DEV");
    check(m);
    if (m) FUZZ_CHECK(!m->empty());
  } else if (op == "report") {
    check(cloud::ReportSyncthingDeviceID(ctx, base, token, "machine-1", "DEV"));
  } else if (op == "refresh") {
    auto r = cloud::exchangeRefreshToken(ctx, base, token);
    if (r) FUZZ_CHECK(!r->AccessToken.empty());
  } else {
    // The session: a rejected token is renewed once with the refresh token, an ended session
    // signs the user out, and the servers come from whichever token the console took.
    {
      std::unique_lock lk(*w.Cfg);
      w.Cfg->BackendURL = base;
      w.Cfg->Account = config::Account{"user-1", "", "", token, "refresh-" + token, ""};
    }
    std::optional<core::Error> failed;
    if (op == "session") {
      auto s = cloud::FetchServerMap(ctx, *w.Cfg);
      if (s) checkForms(*s);
      if (!s) failed = s.error();
    } else {
      auto t = cloud::FreshAccessToken(ctx, *w.Cfg);
      if (t) FUZZ_CHECK(!t->empty());
      if (!t) failed = t.error();
    }
    if (failed) checkError(*failed, token);
    if (failed && core::Is(*failed, cloud::ErrSessionEnded)) FUZZ_CHECK(!w.Cfg->IsSignedIn());
  }
  return 0;
}
