#include "api/server.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace api {
namespace {

constexpr std::size_t kMaxBody = 1u << 20;

// One thread per connection. Shutdown waits for the connection threads to finish, so the
// server outlives every task that uses it.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  httplib::Server srv;
  std::string addr;
};

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->srv;
  srv.new_task_queue = [] { return new ThreadPerConnection; };
  // No server-side time-outs: a day stands in for "none" where the library wants a number.
  srv.set_read_timeout(86400, 0);
  srv.set_write_timeout(86400, 0);
  srv.set_keep_alive_timeout(86400);
  srv.set_keep_alive_max_count(static_cast<std::size_t>(1) << 30);
  srv.set_payload_max_length(kMaxBody);
  // The library's default listening options include SO_REUSEPORT, which would let a second
  // daemon bind the same port silently. Accepted sockets inherit TCP_NODELAY: replies go out as
  // a header write and a body write, and without it delayed ACKs stall every small reply.
  srv.set_socket_options([](socket_t sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  httplib::Server::Handler handler = [&router](const httplib::Request& req, httplib::Response& res) {
    router.Serve(req, res);
  };
  srv.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler);
  srv.Delete(".*", handler).Options(".*", handler);
}

HttpServer::~HttpServer() { Stop(); }

core::Status HttpServer::Bind(const std::string& host, int port) {
  impl_->addr = host + ":" + std::to_string(port);
  errno = 0;
  if (port == 0) {
    port_ = impl_->srv.bind_to_any_port(host);
    if (port_ > 0) return {};
  } else if (impl_->srv.bind_to_port(host, port)) {
    port_ = port;
    return {};
  }
  std::string reason = errno != 0 ? std::strerror(errno) : "cannot bind";
  return core::Fail(core::Errorf("listen tcp {}: bind: {}", impl_->addr, reason));
}

core::Status HttpServer::Serve() {
  if (!impl_->srv.listen_after_bind()) return core::Fail(core::Errorf("serve on {} stopped", impl_->addr));
  return {};
}

void HttpServer::Stop() {
  if (impl_->srv.is_running()) impl_->srv.stop();
}

}  // namespace api
