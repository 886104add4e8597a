// Serves a Router over plain HTTP. Every connection gets its own thread, and the server sets no
// time-outs of its own: a slow client or a long event stream only ever holds its own thread.
#pragma once

#include <memory>
#include <string>

#include "api/router.h"
#include "core/error.h"

namespace api {

class HttpServer {
 public:
  explicit HttpServer(const Router& router);
  ~HttpServer();

  // Binds host:port (port 0 picks a free one); the error reads "listen tcp <addr>: <reason>".
  core::Status Bind(const std::string& host, int port);
  int Port() const { return port_; }
  // Serves until Stop; returns an error when serving fails.
  core::Status Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace api
