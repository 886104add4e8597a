// A small HTTP client on libcurl. One HttpClient is meant to be shared: it keeps a pool of
// connections (reused across requests) and is safe for concurrent use. Every request has an
// overall time-out and honours the caller's Context, which can cut it short at any moment.
// Proxy settings come from the environment (http_proxy, https_proxy, no_proxy).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent when non-empty or when method is POST/PUT/PATCH
  // On a new connection, closed after the answer. libcurl otherwise sends a request once more,
  // unseen by the caller, when a kept-alive connection closes before any answer; for a request
  // that must not reach the peer twice (one that creates something) that closing is an error.
  bool NoResend = false;
};

struct HttpResponse {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case
  std::string Body;

  // The first header of that (lower-case) name, or "".
  std::string Header(std::string_view lower_name) const;
};

// Receives body bytes as they arrive; return false to abort the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds Timeout{0};  // overall, per request; 0 means none
    bool FollowRedirects = false;
    // Control answers from peers are small; a larger one fails ("answer too large") rather than
    // exhaust memory. Streamed bodies are not held and not bounded by it.
    std::size_t MaxBody = std::size_t{1} << 20;
    // A transfer that receives no byte for this long fails ("no data received for 60s"), so a
    // peer that stops sending cannot hold a long download for ever; 0 means no such limit.
    // Checked about once a second.
    std::chrono::milliseconds StallTimeout{0};
    // The size of libcurl's receive buffer, which is also the largest piece a BodySink is handed;
    // 0 keeps libcurl's default (16 KiB).
    std::size_t ReceiveBuffer = 0;
  };

  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Transport failures (no connection, time-out,
  // cancellation) are errors; any HTTP status is a response. A cancelled or expired context
  // makes the error wrap ErrCanceled or ErrDeadlineExceeded.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // As Do, but hands the body to `sink` as it arrives instead of keeping it; `on_headers` runs
  // once the status and headers are known, before the first body byte.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const std::function<void(const HttpResponse&)>& on_headers,
                              const BodySink& sink) const;

 private:
  struct Pool;
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

// Escapes text for use as one path segment ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);
// Escapes text for use as a query value ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// The address without its query and fragment, for error texts: query strings may hold secrets.
std::string RedactURL(std::string_view url);

}  // namespace core
