// The local HTTP API's front door: the route table with its matching rules, the local session
// checks in front of protected routes, the reply forms every endpoint shares, and the fall-back
// to the web UI's files. A Router is built once and then only read, so any number of worker
// threads may call Serve at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace api {

// One request as a handler sees it: the request, the reply being built, the `{name}` path
// parameters and, on protected routes, the user id of the session token ("username").
// `Req.Ctx` ends when the client goes away.
struct Call {
  const Request& Req;
  Reply& Res;
  std::map<std::string, std::string, std::less<>> Params;
  std::string Username;

  std::string Param(std::string_view name) const;
};

using Handler = std::function<void(Call&)>;

enum class Access { Public, Protected };

class Router {
 public:
  // The JWT secret is read from the configuration once, here.
  explicit Router(std::shared_ptr<config::Config> cfg);

  // `pattern` is an exact path whose segments may be `{name}` (one non-empty segment).
  void Add(std::string method, std::string pattern, Access access, Handler handler);

  // The whole pipeline for one request: clean-path redirect, host and origin checks on /api/,
  // route matching (GET rows answer HEAD too), the session checks, then the handler or the web UI.
  void Serve(const Request& req, Reply& res) const;
  // True when Serve answers the request from memory, without a route's handler: a web UI file,
  // a redirect to the clean path or a malformed path. Such an answer never waits and never
  // streams, so the server may give it on its I/O thread.
  bool AnsweredFromMemory(const Request& req) const;

 private:
  struct Route {
    std::string Method;
    std::vector<std::string> Segments;
    api::Access Access;
    api::Handler Handler;
  };
  const Route* Match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>& params) const;
  bool Authorize(Call& call) const;
  void Dispatch(const Request& req, Reply& res) const;

  std::shared_ptr<config::Config> cfg_;
  std::string secret_;
  std::vector<Route> routes_;
};

// Sets the reply body and its type; bodies are sent as they are, never compressed.
void SetBody(Reply& res, std::string body, std::string_view contentType);
// The same for bytes that live as long as the program (the embedded UI), without a copy.
void SetStaticBody(Reply& res, std::string_view body, std::string_view contentType);

// Reply forms.
void jsonOK(Reply& res, const core::Json& value);
void jsonOK(Reply& res, const core::OrderedJson& value);
void jsonError(Reply& res, std::string_view message, int status);

// A fresh local session token for the signed-in user, valid for 8 hours.
core::Result<std::string> mintLocalSession(config::Config& cfg);

// "http://" + the request's Host header (or 127.0.0.1:9002 when empty) + "/api/auth/callback".
std::string callbackURL(const Request& req);

// The clean form of a request path: no doubled "/", no "." or ".." segments; a final "/" stays.
std::string CleanPath(std::string_view path);

// Serves the web UI's files; any path that names no file gets the index page.
void spaHandler(Call& call);

}  // namespace api
