/*
 * Routes each request and builds its reply. Dispatch first refuses paths without a leading '/' and
 * redirects unclean ones. It then applies the caller, Host and Origin checks to /api/ paths,
 * matches the table built by Add, and authorizes protected routes before calling their handler.
 * Anything unmatched goes to spaHandler. Serve wraps Dispatch and adds the anti-framing headers to
 * every reply. The rest are reply helpers and the local session token used by handlers.
 */
#include "api/router.h"

#include <chrono>

#include "api/session_token.h"

namespace api {
namespace {

// A string literal, so it outlives every reply as SetStaticBody requires.
constexpr std::string_view kUnauthorizedBody = "{\"error\":\"unauthorized\"}\n";

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  // Starts past the leading '/'. "/api/folders" gives {"api","folders"}, "/" gives {""}, and "/a/"
  // gives {"a",""}, so a trailing slash adds an empty final segment.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void RefuseToken(Reply& res) {
  res.Status = 401;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  SetStaticBody(res, kUnauthorizedBody, "text/plain; charset=utf-8");
}

// Escapes a clean path for a Location header; "/" and the characters safe in a path stay.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // Any other byte, including bytes above 127, becomes %XX in uppercase hex: a space becomes
    // "%20".
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RawQuery(const Request& req) {
  auto q = req.Target.find('?');
  // Keeps the '?' so the result can be appended to the redirect path unchanged.
  return q == std::string::npos ? std::string() : req.Target.substr(q);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only names of this machine's loopback may reach the API: a page on another site that
// rebinds its DNS name to 127.0.0.1 still sends its own name as Host.
bool LoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(h).substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    return h.substr(0, close + 1) == "[::1]";
  }
  auto colon = h.find(':');
  std::string name = h.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

std::string Call::Param(std::string_view name) const {
  auto it = Params.find(name);
  // An absent parameter reads as "", which handlers treat as missing.
  return it == Params.end() ? std::string() : it->second;
}

Router::Router(std::shared_ptr<config::Config> cfg)
    : cfg_(std::move(cfg)), secret_(cfg_->Get(&config::Config::JWTSecret)) {}

void Router::Add(std::string method, std::string pattern, Access access, Handler handler) {
  routes_.push_back(Route{std::move(method), Split(pattern), access, std::move(handler)});
}

const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   std::map<std::string, std::string, std::less<>>& params) const {
  if (method == "HEAD") method = "GET";
  auto segs = Split(path);
  const Route* best = nullptr;
  int best_literals = -1;
  for (const auto& r : routes_) {
    // Only routes with the same method and segment count are candidates.
    if (r.Method != method || r.Segments.size() != segs.size()) continue;
    int literals = 0;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& want = r.Segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        // A "{name}" segment takes any non-empty segment, so "/api/folders//destination" cannot
        // fill {id}.
        ok = !segs[i].empty();
      } else {
        ok = want == segs[i];
        ++literals;
      }
    }
    // The row with more fixed segments is the more specific one.
    if (ok && literals > best_literals) {
      // Only a strictly higher count replaces best, so ties keep the route added first. A GET
      // route for /api/folders/events (three literals) beats a GET /api/folders/{id} (two).
      best = &r;
      best_literals = literals;
    }
  }
  if (best != nullptr) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& want = best->Segments[i];
      // The name is the pattern segment without its braces: "{id}" fills params["id"].
      if (want.size() > 2 && want.front() == '{') params.emplace(want.substr(1, want.size() - 2), segs[i]);
    }
  }
  return best;
}

bool Router::Authorize(Call& call) const {
  const std::string auth = call.Req.Header("Authorization");
  // A missing "Bearer " prefix gets the same 401 as a bad token.
  if (!auth.starts_with("Bearer ")) {
    RefuseToken(call.Res);
    return false;
  }
  auto claims = VerifyToken(std::string_view(auth).substr(7), secret_, std::chrono::system_clock::now());
  if (!claims) {
    RefuseToken(call.Res);
    return false;
  }
  auto sub = claims->find("sub");
  // A missing or non-string "sub" leaves Username empty, which the account check below refuses.
  call.Username = (sub != claims->end() && sub->is_string()) ? sub->get<std::string>() : std::string();

  // requireAccount: the token must belong to the account signed in now.
  const config::Account account = cfg_->CurrentAccount();
  // Also refused when no account is signed in, so tokens for an earlier account stop working once
  // the account changes.
  if (account.UserID.empty() || account.AccessToken.empty() || call.Username != account.UserID) {
    jsonError(call.Res, "no Corvane account is connected", 401);
    return false;
  }
  return true;
}

void Router::Serve(const Request& req, Reply& res) const {
  Dispatch(req, res);
  // No page of this program may be framed by another site (clickjacking).
  res.SetHeader("X-Frame-Options", "DENY");
  std::string policy = res.Header("Content-Security-Policy");
  if (policy.empty()) {
    res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  } else if (policy.find("frame-ancestors") == std::string::npos) {
    res.SetHeader("Content-Security-Policy", policy + "; frame-ancestors 'none'");
  }
}

bool Router::AnsweredFromMemory(const Request& req) const {
  const std::string& path = req.Path;
  // API requests go to a worker without further ado: this runs for every request.
  if (path.starts_with("/api/")) return false;
  // Paths that Dispatch answers with its 400 or its redirect.
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) return true;
  std::map<std::string, std::string, std::less<>> params;
  // Otherwise true only when no route matches, so the fallback handler answers.
  return Match(req.Method, path, params) == nullptr;
}

void Router::Dispatch(const Request& req, Reply& res) const {
  const std::string& path = req.Path;
  if (path.empty() || path.front() != '/') {
    res.Status = 400;
    SetStaticBody(res, "400 Bad Request", "text/plain; charset=utf-8");
    return;
  }
  if (std::string clean = CleanPath(path); clean != path) {
    res.Status = 301;
    // The original query goes along: "/a/../b?x=1" redirects to "/b?x=1".
    res.SetHeader("Location", EscapePath(clean) + RawQuery(req));
    return;
  }

  if (path.starts_with("/api/")) {
    // Runs before matching, so unknown /api/ paths are refused too; "/api" without the slash is
    // not covered.
    if (!req.Peer.TrustedCaller) {
      jsonError(res, "this computer's administrator has not allowed your account to use Corvane Auto Backup", 403);
      return;
    }
    std::string host = req.Header("Host");
    if (!LoopbackHost(host)) {
      jsonError(res, "forbidden host", 403);
      return;
    }
    if (req.HasHeader("Origin") && req.Header("Origin") != "http://" + host) {
      jsonError(res, "cross-origin request refused", 403);
      return;
    }
  }

  Call call{req, res, {}, {}};
  const Route* route = Match(req.Method, path, call.Params);
  if (route == nullptr) {
    call.Params.clear();
    spaHandler(call);
    return;
  }
  // Authorize writes its own 401 when it refuses.
  if (route->Access == Access::Protected && !Authorize(call)) return;
  route->Handler(call);
}

void SetStaticBody(Reply& res, std::string_view body, std::string_view contentType) {
  res.Body.clear();
  // Clears any owned body so that BodyView returns these bytes.
  res.StaticBody = body;
  res.UseStatic = true;
  res.SetHeader("Content-Type", std::string(contentType));
}

void SetBody(Reply& res, std::string body, std::string_view contentType) {
  res.Body = std::move(body);
  res.StaticBody = {};
  res.UseStatic = false;
  res.SetHeader("Content-Type", std::string(contentType));
}

void jsonOK(Reply& res, const core::Json& value) {
  res.Status = 200;
  SetBody(res, core::EncodeJSON(value) + "\n", "application/json");
}

void jsonOK(Reply& res, const core::OrderedJson& value) {
  res.Status = 200;
  SetBody(res, core::EncodeJSON(value) + "\n", "application/json");
}

void jsonError(Reply& res, std::string_view message, int status) {
  res.Status = status;
  SetBody(res, core::EncodeJSON(core::Json{{"error", message}}) + "\n", "application/json");
}

core::Result<std::string> mintLocalSession(config::Config& cfg) {
  const std::string userID = cfg.CurrentAccount().UserID;
  const std::string secret = cfg.Get(&config::Config::JWTSecret);
  // Lasts eight hours; exp is whole seconds since the epoch, rounded down.
  auto exp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(8));
  core::OrderedJson claims;
  // The current account's user id, which Authorize compares with the signed-in account.
  claims["sub"] = userID;
  claims["exp"] = exp.time_since_epoch().count();
  return SignHS256(claims, secret);
}

std::string callbackURL(const Request& req) {
  std::string host = req.Header("Host");
  if (host.empty()) host = "127.0.0.1:9002";
  return "http://" + host + "/api/auth/callback";
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    // ".." above the root is dropped: "/../x" gives "/x".
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  // An empty result, as for "" or "/..", is "/", and the trailing-slash rule is not applied to it.
  if (clean.empty()) return "/";
  // A final "/" is part of the address.
  if (path.ends_with("/")) clean += '/';
  return clean;
}

}  // namespace api
