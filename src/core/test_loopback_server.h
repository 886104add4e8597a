// For tests: an HTTP server on a free loopback port, serving on its own thread. Register the
// handlers on `srv`, then Start(); it stops when destroyed.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace core::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    if (thread_.joinable()) {
      srv.stop();
      thread_.join();
    }
  }

  void Start() {
    port = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string Url(std::string_view path) const { return base() + std::string(path); }

  httplib::Server srv;
  int port = 0;

 private:
  std::thread thread_;
};

}  // namespace core::testing
