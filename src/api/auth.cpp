// Sign-in endpoints: the sign-in status, the page the console's sign-in returns the browser to,
// the completion that checks and stores the console's tokens, local session tokens, sign-out and
// the profile. Handlers hold the Config lock only while copying fields; the session itself is
// changed through SaveSession and ClearSession.
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "api/api.h"
#include "cloud/cloud.h"
#include "cloud/session.h"
#include "core/base64.h"
#include "core/random.h"

namespace api {
namespace {

// The script of the callback page. It reads the console's hand-back from the fragment (or the
// query string), takes the tokens out of the address bar at once, and posts them to
// /api/auth/complete. Everything shown comes from outside and is set as text, never as markup.
constexpr std::string_view kCallbackScript = R"js(
(function () {
  "use strict";
  var card = document.getElementById("card");

  function show(heading, detail, failed) {
    var h = document.createElement("h1");
    h.textContent = heading;
    if (failed) h.className = "error";
    var p = document.createElement("p");
    p.textContent = detail;
    card.replaceChildren(h, p);
    if (failed) {
      var back = document.createElement("a");
      back.href = "/";
      back.textContent = "Back to Corvane Auto Backup";
      card.appendChild(back);
    }
  }

  var fragment = new URLSearchParams(location.hash.replace(/^#/, ""));
  var query = new URLSearchParams(location.search);
  function param(key) {
    return fragment.get(key) || query.get(key) || "";
  }
  var failure = param("error_description") || param("error");
  var accessToken = param("access_token");
  var refreshToken = param("refresh_token");
  var expiresAt = param("expires_at");
  var state = param("state");
  // Tokens must not stay in the address bar or the history, whatever happens next.
  history.replaceState(null, "", "/");

  if (failure) {
    show("Sign-in failed", failure, true);
    return;
  }
  if (!accessToken) {
    show("Sign-in did not complete", "No session was returned. Please try signing in again.", true);
    return;
  }
  if (/^[0-9]+$/.test(expiresAt)) {
    var when = new Date(Number(expiresAt) * 1000);
    if (!isNaN(when.getTime())) expiresAt = when.toISOString();
  }

  fetch("/api/auth/complete", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ access_token: accessToken, refresh_token: refreshToken, expires_at: expiresAt, state: state }),
    cache: "no-store"
  }).then(function (res) {
    return res.text().then(function (text) {
      var body = text ? JSON.parse(text) : {};
      if (!res.ok) {
        throw new Error(body && typeof body.error === "string" && body.error ? body.error : "Request failed: " + res.Status);
      }
      return body;
    });
  }).then(function (body) {
    localStorage.setItem("cvc_token", body.token);
    show("You're signed in", "Back to Corvane Auto Backup \u2014 you can close this tab.", false);
    window.close();
  }).catch(function (err) {
    show("Could not finish signing in", err && err.message ? err.message : String(err), true);
  });
})();
)js";

constexpr std::string_view kCallbackHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<meta name="color-scheme" content="dark">
<title>Signing in — Corvane Auto Backup</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0b1120; color: #e2e8f0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { box-sizing: border-box; width: min(420px, calc(100vw - 32px)); padding: 32px; border-radius: 16px;
          background: #111827; border: 1px solid #1f2937; box-shadow: 0 20px 50px rgba(0, 0, 0, .45);
          text-align: center; }
  .spinner { width: 36px; height: 36px; margin: 0 auto 20px; border-radius: 50%; border: 3px solid #334155;
             border-top-color: #38bdf8; animation: spin .9s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  @media (prefers-reduced-motion: reduce) { .spinner { animation: none; } }
  h1 { margin: 0 0 8px; font-size: 20px; font-weight: 600; }
  h1.error { color: #f87171; }
  p { margin: 0; color: #94a3b8; line-height: 1.5; overflow-wrap: anywhere; }
  a { display: inline-block; margin-top: 20px; color: #38bdf8; text-decoration: none; }
  a:hover, a:focus { text-decoration: underline; }
</style>
</head>
<body>
<main class="card" id="card" aria-live="polite">
  <div class="spinner" aria-hidden="true"></div>
  <h1>Finishing sign-in…</h1>
  <p>Connecting this computer to your Corvane account.</p>
</main>
<script>)html";

constexpr std::string_view kCallbackTail = "</script>\n</body>\n</html>\n";

// The page may run its own inline script and talk to this origin, and nothing else.
std::string callbackPolicy() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kCallbackScript.data()), kCallbackScript.size(), digest);
  std::string hash = core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                                        core::B64::Std);
  return "default-src 'none'; script-src 'sha256-" + hash +
         "'; style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

struct completeRequest {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;
  std::string State;
};

// The sign-ins this computer started: each sign-in address carries a random state that the
// callback must hand back, once and within ten minutes. A page elsewhere that sends the browser
// to the callback with tokens of its own cannot know one, so it cannot sign this computer in to
// another account.
class SignInStates {
 public:
  explicit SignInStates(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

  core::Result<std::string> Issue() {
    std::lock_guard lk(mu_);
    Expire();
    // The sign-in screen polls the status while the user is at the console: once the limit is
    // reached the newest state is handed out again, so that the one a sign-in in progress
    // carries is never pushed out.
    if (states_.size() >= kMaxOutstanding) return states_.back().value;
    auto bytes = core::RandomBytes(16);
    if (!bytes) return core::Fail(bytes.error());
    states_.push_back({core::Hex(*bytes), now_() + kLifetime});
    return states_.back().value;
  }

  bool Consume(std::string_view value) {
    std::lock_guard lk(mu_);
    Expire();
    auto it = std::ranges::find_if(states_, [&](const State& s) { return s.value == value; });
    if (value.empty() || it == states_.end()) return false;
    states_.erase(it);
    return true;
  }

 private:
  static constexpr std::size_t kMaxOutstanding = 32;
  static constexpr auto kLifetime = std::chrono::minutes(10);
  struct State {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  void Expire() {
    auto now = now_();
    std::erase_if(states_, [&](const State& s) { return now >= s.expires; });
  }
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;
  std::deque<State> states_;
};

core::Status decodeComplete(std::string_view body, completeRequest& out) {
  auto j = core::ParseJSON(body);
  if (!j) return core::Fail(j.error());
  return core::ObjectReader(*j)
      .Field("access_token", out.AccessToken)
      .Field("refresh_token", out.RefreshToken)
      .Field("expires_at", out.ExpiresAt)
      .Field("state", out.State)
      .Done();
}

void handleAuthStatus(Call& call, config::Config& cfg, SignInStates& states) {
  bool signedIn = cfg.IsSignedIn();
  const config::Account account = cfg.CurrentAccount();
  auto state = states.Issue();
  if (!state) return jsonError(call.Res, "could not start a sign-in: " + state.error().message(), 500);
  core::Json reply{{"signed_in", signedIn},
                   {"sign_in_url", cloud::SignInURL(cfg.ResolvedBackendURL(), callbackURL(call.Req) + "?state=" + *state)}};
  if (signedIn) {
    reply["email"] = account.Email;
    reply["name"] = account.Name;
  }
  jsonOK(call.Res, reply);
}

void handleAuthCallback(Call& call, const std::string& page, const std::string& policy) {
  call.Res.Status = 200;
  call.Res.SetHeader("Cache-Control", "no-store");
  call.Res.SetHeader("Content-Security-Policy", policy);
  call.Res.SetHeader("Referrer-Policy", "no-referrer");
  SetBody(call.Res, page, "text/html; charset=utf-8");
}

void handleAuthComplete(Call& call, config::Config& cfg, SignInStates& states) {
  completeRequest body;
  if (!decodeComplete(call.Req.Body, body)) return jsonError(call.Res, "invalid request body", 400);
  if (!states.Consume(body.State)) return jsonError(call.Res, "this sign-in was not started on this computer", 403);
  if (body.AccessToken.empty()) return jsonError(call.Res, "no access token was returned by sign-in", 400);

  // No lock is held while the console answers.
  auto user = cloud::FetchUser(call.Req.Ctx, cfg.ResolvedBackendURL(), body.AccessToken);
  if (!user) {
    if (core::Is(user.error(), cloud::ErrAccessRejected))
      return jsonError(call.Res, "that sign-in was not accepted by Corvane", 401);
    return jsonError(call.Res, user.error().message(), 502);
  }
  // Another account's sign-in must never silently take over this computer's backups.
  if (auto current = cfg.CurrentAccount();
      !current.UserID.empty() && !current.AccessToken.empty() && current.UserID != user->ID)
    return jsonError(call.Res, "already signed in as another account: sign out first", 409);
  if (auto s = cloud::SaveSession(cfg, body.AccessToken, body.RefreshToken, body.ExpiresAt, *user); !s)
    return jsonError(call.Res, "could not save the session: " + s.error().message(), 500);
  auto token = mintLocalSession(cfg);
  if (!token) return jsonError(call.Res, "could not start a local session: " + token.error().message(), 500);
  jsonOK(call.Res, core::Json{{"token", *token}, {"email", user->Email}, {"name", user->Name}});
}

void handleLocalSession(Call& call, config::Config& cfg) {
  if (!cfg.IsSignedIn()) return jsonError(call.Res, "no Corvane account is connected", 403);
  auto token = mintLocalSession(cfg);
  if (!token) return jsonError(call.Res, "could not start a local session: " + token.error().message(), 500);
  const config::Account account = cfg.CurrentAccount();
  jsonOK(call.Res, core::Json{{"token", *token}, {"email", account.Email}, {"name", account.Name}});
}

void handleLogout(Call& call, config::Config& cfg) {
  // The console is not told: its tokens are only forgotten here.
  if (auto s = cloud::ClearSession(cfg); !s) return jsonError(call.Res, "could not sign out: " + s.error().message(), 500);
  jsonOK(call.Res, core::Json{{"ok", true}});
}

void handleMe(Call& call, const config::Config& cfg) {
  // A sign-out may have come between the session check and this read.
  const config::Account account = cfg.CurrentAccount();
  if (account.UserID.empty() || account.UserID != call.Username)
    return jsonError(call.Res, "no Corvane account is connected", 401);
  jsonOK(call.Res, core::Json{{"user_id", account.UserID}, {"email", account.Email}, {"name", account.Name}});
}

}  // namespace

void RegisterAuthRoutes(Router& r, const Deps& deps) {
  auto page = std::make_shared<const std::string>(std::string(kCallbackHead) + std::string(kCallbackScript) +
                                                  std::string(kCallbackTail));
  auto policy = std::make_shared<const std::string>(callbackPolicy());
  auto states = std::make_shared<SignInStates>(deps.SteadyNow);
  r.Add("GET", "/api/auth/status", Access::Public, [&deps, states](Call& c) { handleAuthStatus(c, *deps.Cfg, *states); });
  r.Add("GET", "/api/auth/callback", Access::Public,
        [page, policy](Call& c) { handleAuthCallback(c, *page, *policy); });
  r.Add("POST", "/api/auth/complete", Access::Public,
        [&deps, states](Call& c) { handleAuthComplete(c, *deps.Cfg, *states); });
  r.Add("POST", "/api/auth/session", Access::Public, [&deps](Call& c) { handleLocalSession(c, *deps.Cfg); });
  r.Add("POST", "/api/auth/logout", Access::Protected, [&deps](Call& c) { handleLogout(c, *deps.Cfg); });
  r.Add("GET", "/api/me", Access::Protected, [&deps](Call& c) { handleMe(c, *deps.Cfg); });
}

}  // namespace api
