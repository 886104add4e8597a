// Serves HTTP/1.1 on a listening socket. One I/O thread runs every connection's reads, writes and
// timers; handlers run on a pool of worker threads that grows when a request has waited a moment
// with every one busy, up to a ceiling, so a slow handler never stalls other requests and the
// thread count never grows past that ceiling, whatever the number of connections. Requests the
// handler answers from memory (the web UI's files) are answered on the I/O thread itself: two
// thread hand-offs would cost more than the answer. Waits are bounded (see ServerLimits); an
// idle connection costs no CPU at all. Each request's context ends when its client disconnects
// or the server stops.
//
// Bind, then Serve on one thread; Stop may be called from any thread, and returns once every
// handler has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "core/error.h"

namespace api {

class Router;

struct ServerLimits {
  // From a connection's first byte (or the first byte after a reply) to the end of the header.
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(10)};
  // A connection with nothing in flight: before its first request or between requests.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  // From the end of the header to the end of the body.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(30)};
  // At the limit a new connection displaces the longest-idle one, or is closed when none is idle.
  std::size_t MaxConnections = 512;
  std::size_t MaxBodyBytes = std::size_t{1} << 20;  // more: 413
  std::size_t MaxHeaderBytes = 16 * 1024;          // more: 431
  std::size_t MaxHeaderFields = 100;               // more: 431
  // Worker threads kept; 0 picks the core count, at least 4.
  std::size_t Workers = 0;
  // Worker threads at most: more are added when a request has waited 20 ms with every one busy,
  // since a handler waiting on a hung peer holds its thread for up to a minute.
  std::size_t MaxWorkers = 64;
};

using HttpHandler = std::function<void(const Request&, Reply&)>;

class HttpServer {
 public:
  // `fromMemory`, when given, picks the requests whose answer never waits and never streams; the
  // handler runs on the I/O thread for those.
  explicit HttpServer(HttpHandler handler, ServerLimits limits = {},
                      std::function<bool(const Request&)> fromMemory = nullptr);
  // Serves the router's pipeline; the router must outlive the server.
  explicit HttpServer(const Router& router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one); the error reads "listen tcp <addr>: <reason>".
  // The address is not shared with other sockets (no SO_REUSEPORT): a second daemon on the same
  // port fails here.
  core::Status Bind(const std::string& host, int port);
  int Port() const { return port_; }
  // Decides once per connection, as it is accepted, whether its caller is trusted
  // (Peer::trustedCaller); without a check every caller is. Call before Serve.
  void SetCallerCheck(std::function<bool(const Peer&)> check);
  // Serves until Stop.
  core::Status Serve();
  void Stop();

  // Open connections right now (for tests and diagnostics).
  std::size_t OpenConnections() const;

  struct Impl;  // the server's own file defines it

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace api
