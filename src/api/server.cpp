#include "api/server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <malloc.h>
#include <netinet/tcp.h>

#include "api/router.h"
#include "api/worker_pool_internal.h"
#include "core/log.h"

namespace api {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// While a handler runs, the connection keeps reading so that it notices the client leaving;
// what arrives meanwhile (a pipelined request) is kept, up to this much.
constexpr std::size_t kMaxReadAhead = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A reply the server writes itself, before any handler runs; the connection closes after it.
std::string PlainReply(int status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(HttpHandler h, ServerLimits l, std::function<bool(const Request&)> m)
      : handler(std::move(h)),
        fromMemory(std::move(m)),
        limits(l),
        pool(limits.Workers != 0 ? limits.Workers : std::max<std::size_t>(4, std::thread::hardware_concurrency()),
             limits.MaxWorkers),
        work(net::make_work_guard(io)) {}

  void Accept();
  void Admit(tcp::socket sock);
  void LogLimited(std::string_view what);
  void Remove(Connection* c);

  HttpHandler handler;
  std::function<bool(const Request&)> fromMemory;
  std::function<bool(const Peer&)> callerCheck;
  ServerLimits limits;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::steady_timer trimTimer{io};
  WorkerPool pool;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::string addr;

  // Touched on the I/O thread only, except the count.
  std::list<std::shared_ptr<Connection>> conns;
  std::atomic<std::size_t> open{0};
  std::optional<Clock::time_point> lastLimitLog;
  std::optional<Clock::time_point> lastAcceptLog;

  std::once_flag stopOnce;
  std::atomic<bool> serving{false};
};

// One client connection. Its state is touched on the I/O thread only; a handler on a worker
// thread reaches it through posted functions.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket sock) : srv_(srv), socket_(std::move(sock)), timer_(srv.io) {}

  void Start(std::list<std::shared_ptr<Connection>>::iterator self) {
    self_ = self;
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    if (auto ep = socket_.remote_endpoint(ec); !ec) {
      peer_.RemoteAddr = ep.address().to_string();
      peer_.RemotePort = ep.port();
    }
    if (auto ep = socket_.local_endpoint(ec); !ec) {
      peer_.LocalAddr = ep.address().to_string();
      peer_.LocalPort = ep.port();
    }
    if (srv_.callerCheck) peer_.TrustedCaller = srv_.callerCheck(peer_);
    WaitForRequest();
  }

  // Idle: nothing in flight, waiting for the first byte of the next request.
  bool Idle() const { return idle_; }
  Clock::time_point IdleSince() const { return idleSince_; }

  void Close() {
    if (closed_) return;
    auto keep = shared_from_this();  // Remove may drop the last other reference
    closed_ = true;
    gone_ = true;
    ctx_.Cancel();
    timer_.cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    srv_.Remove(this);
  }

  // Called from the handler's worker thread: runs `op` on the I/O thread, which calls `done`
  // exactly once, and waits for it.
  bool RunOnIO(std::function<void(std::function<void(bool)>)> op) {
    if (gone_) return false;
    auto result = std::make_shared<std::promise<bool>>();
    auto fut = result->get_future();
    net::post(srv_.io, [self = shared_from_this(), op = std::move(op), result] {
      if (self->closed_) {
        result->set_value(false);
        return;
      }
      op([result](bool ok) { result->set_value(ok); });
    });
    return fut.get();
  }

  bool WriteChunk(std::string_view data) {
    if (data.empty()) return !gone_;
    return RunOnIO([this, data](std::function<void(bool)> done) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      auto head = std::make_shared<std::string>(size, static_cast<std::size_t>(n));
      std::array<net::const_buffer, 3> bufs{net::buffer(*head), net::buffer(data.data(), data.size()),
                                           net::buffer("\r\n", 2)};
      net::async_write(socket_, bufs, [self = shared_from_this(), head, done](error_code ec, std::size_t) {
        if (ec) self->PeerGone();
        done(!ec);
      });
    });
  }

 private:
  void WaitForRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is already here
    idle_ = true;
    idleSince_ = Clock::now();
    ArmTimer(srv_.limits.IdleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (closed_) return;
    idle_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.MaxHeaderBytes));
    parser_->body_limit(srv_.limits.MaxBodyBytes);
    ArmTimer(srv_.limits.HeaderTimeout);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(error_code ec) {
    timer_.cancel();
    if (closed_) return;
    if (ec) return FailRequest(ec);
    const auto& msg = parser_->get();
    if (static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) > srv_.limits.MaxHeaderFields)
      return Refuse(431, "Request Header Fields Too Large");
    if (parser_->is_done()) return Dispatch();

    auto readBody = [self = shared_from_this()] {
      self->ArmTimer(self->srv_.limits.BodyTimeout);
      http::async_read(self->socket_, self->buffer_, *self->parser_, [self](error_code e, std::size_t) {
        self->timer_.cancel();
        if (self->closed_) return;
        if (e) return self->FailRequest(e);
        self->Dispatch();
      });
    };
    if (boost::beast::iequals(msg[http::field::expect], "100-continue")) {
      net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this(), readBody](error_code e, std::size_t) {
        if (e) return self->Close();
        readBody();
      });
      return;
    }
    readBody();
  }

  // A request that cannot be read to the end: answered where HTTP has an answer, then closed.
  void FailRequest(error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return Refuse(413, "Payload Too Large");
    // Any other parse error means a malformed request; end of stream and a cut-off message mean
    // the client went away.
    if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Refuse(400, "Bad Request");
    Close();
  }

  // Answers and closes. The client may still be sending (a body too large): what it sends is read
  // and dropped for a moment, so that closing with unread data does not reset the connection
  // before the client has read the answer.
  void Refuse(int status, std::string_view reason) {
    auto text = std::make_shared<std::string>(PlainReply(status, reason));
    net::async_write(socket_, net::buffer(*text), [self = shared_from_this(), text](error_code ec, std::size_t) {
      if (ec) return self->Close();
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain(std::make_shared<std::array<char, 16384>>(), 0);
    });
  }

  // Drops what the client still sends until it stops for two seconds, hangs up, or has sent far
  // more than any request may carry.
  void Drain(std::shared_ptr<std::array<char, 16384>> scratch, std::size_t dropped) {
    if (closed_) return;
    if (dropped > 8 * srv_.limits.MaxBodyBytes) return Close();
    ArmTimer(std::chrono::seconds(2));
    socket_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch, dropped](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->Drain(scratch, dropped + n);
    });
  }

  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    req->Path = DecodeURL(std::string_view(req->Target).substr(0, req->Target.find('?')), false);
    for (const auto& f : msg) req->Headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->Body = std::move(msg.body());
    req->Peer = peer_;
    ctx_ = core::Context::Background().WithCancel();
    req->Ctx = ctx_;
    keepAlive_ = msg.version() >= 11 && msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    version_ = msg.version() >= 11 ? 11 : 10;
    inFlight_ = true;

    // An answer from memory is written at once, so there is no hang-up to watch for meanwhile.
    if (srv_.fromMemory && srv_.fromMemory(*req)) return WriteReply(Answer(*req));
    srv_.pool.Post([self = shared_from_this(), req] { self->RunHandler(*req); });
    WatchForHangUp();
  }

  // The handler's reply, or a 500 when it throws.
  std::shared_ptr<Reply> Answer(const Request& req) {
    auto reply = std::make_shared<Reply>();
    try {
      srv_.handler(req, *reply);
    } catch (const std::exception& e) {
      core::Logf("error: http: {} {}: {}", req.Method, req.Path, e.what());
      *reply = Reply{};
      reply->Status = 500;
      reply->Body = "500 Internal Server Error";
      reply->SetHeader("Content-Type", "text/plain; charset=utf-8");
    }
    return reply;
  }

  // On a worker thread.
  void RunHandler(const Request& req) {
    auto reply = Answer(req);
    if (!reply->Stream) {
      net::post(srv_.io, [self = shared_from_this(), reply] { self->WriteReply(reply); });
      return;
    }
    // A streaming reply: the header now, then each chunk as the handler writes it.
    bool ok = RunOnIO([this, reply](std::function<void(bool)> done) { WriteStreamHeader(*reply, std::move(done)); });
    if (ok) {
      struct Writer : ReplyWriter {
        Connection& c;
        explicit Writer(Connection& conn) : c(conn) {}
        bool Write(std::string_view data) override { return c.WriteChunk(data); }
      } writer(*this);
      try {
        reply->Stream(writer);
      } catch (const std::exception& e) {
        // The reply is cut short: the client must not take it for a whole one.
        core::Logf("error: http: {} {}: {}", req.Method, req.Path, e.what());
        ok = false;
      }
    }
    net::post(srv_.io, [self = shared_from_this(), ok] {
      if (!ok || self->closed_) return self->Close();
      auto last = std::make_shared<std::string>("0\r\n\r\n");
      net::async_write(self->socket_, net::buffer(*last), [self, last](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReplyDone();
      });
    });
  }

  template <class Body>
  void CopyHeaders(http::response<Body>& res, const Reply& reply) {
    res.version(version_);
    res.result(static_cast<unsigned>(reply.Status));
    for (const auto& [name, value] : reply.Headers) res.insert(name, value);
    res.keep_alive(keepAlive_);
  }

  void WriteReply(std::shared_ptr<Reply> reply) {
    if (closed_) return;
    std::string_view body = reply->BodyView();
    if (head_) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      CopyHeaders(*res, *reply);
      res->content_length(body.size());
      http::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
        self->AfterWrite(ec);
      });
      return;
    }
    auto res = std::make_shared<http::response<http::span_body<const char>>>();
    CopyHeaders(*res, *reply);
    res->body() = boost::beast::span<const char>(body.data(), body.size());
    res->content_length(body.size());
    http::async_write(socket_, *res, [self = shared_from_this(), res, reply](error_code ec, std::size_t) {
      self->AfterWrite(ec);
    });
  }

  void WriteStreamHeader(const Reply& reply, std::function<void(bool)> done) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    CopyHeaders(*res, reply);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    http::async_write_header(socket_, *sr, [self = shared_from_this(), res, sr, done](error_code ec, std::size_t) {
      if (ec) self->PeerGone();
      done(!ec);
    });
  }

  void AfterWrite(error_code ec) {
    if (ec) return Close();
    ReplyDone();
  }

  void ReplyDone() {
    inFlight_ = false;
    if (!keepAlive_ || gone_) return Close();
    if (watching_) {
      // The read that watched for a hang-up must end before the next request is read.
      resumeAfterWatch_ = true;
      error_code ec;
      socket_.cancel(ec);
      return;
    }
    WaitForRequest();
  }

  void WatchForHangUp() {
    if (closed_ || watching_ || buffer_.size() >= kMaxReadAhead) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->watching_ = false;
      if (!ec) self->buffer_.commit(n);
      if (self->resumeAfterWatch_) {
        self->resumeAfterWatch_ = false;
        if (ec && ec != net::error::operation_aborted) return self->Close();
        return self->WaitForRequest();
      }
      if (ec) return self->PeerGone();
      if (self->inFlight_) self->WatchForHangUp();
    });
  }

  // The client closed or reset the connection: the handler's context ends; the connection
  // closes once the handler is done with it.
  void PeerGone() {
    gone_ = true;
    ctx_.Cancel();
    if (!inFlight_) Close();
  }

  void ArmTimer(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
  }

  HttpServer::Impl& srv_;
  tcp::socket socket_;
  net::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::list<std::shared_ptr<Connection>>::iterator self_;
  Peer peer_;
  core::Context ctx_ = core::Context::Background().WithCancel();
  bool idle_ = false;
  Clock::time_point idleSince_ = Clock::now();
  bool closed_ = false;
  std::atomic<bool> gone_{false};
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool inFlight_ = false;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;

  friend struct HttpServer::Impl;
};

void HttpServer::Impl::LogLimited(std::string_view what) {
  auto now = Clock::now();
  if (lastLimitLog && now - *lastLimitLog < std::chrono::minutes(1)) return;
  lastLimitLog = now;
  core::Logf("warn: http: {} open connections: {}", limits.MaxConnections, what);
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly rather than spin.
      auto now = Clock::now();
      if (!self->lastAcceptLog || now - *self->lastAcceptLog >= std::chrono::minutes(1)) {
        self->lastAcceptLog = now;
        core::Logf("warn: http: accept: {}", ec.message());
      }
      self->acceptRetry.expires_after(std::chrono::milliseconds(100));
      self->acceptRetry.async_wait([self](error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    self->Admit(std::move(sock));
    self->Accept();
  });
}

void HttpServer::Impl::Admit(tcp::socket sock) {
  if (conns.size() >= limits.MaxConnections) {
    Connection* oldest = nullptr;
    for (const auto& c : conns) {
      if (c->Idle() && (oldest == nullptr || c->IdleSince() < oldest->IdleSince())) oldest = c.get();
    }
    if (oldest == nullptr) {
      LogLimited("refused a new connection, none is idle");
      error_code ec;
      sock.close(ec);
      return;
    }
    LogLimited("closed the longest-idle connection for a new one");
    oldest->Close();
  }
  auto c = std::make_shared<Connection>(*this, std::move(sock));
  conns.push_front(c);
  open = conns.size();
  c->Start(conns.begin());
}

void HttpServer::Impl::Remove(Connection* c) {
  conns.erase(c->self_);
  open = conns.size();
  if (!conns.empty()) return;
  // After a burst the allocator keeps what the workers freed in their arenas; once every client
  // has been gone for a moment, hand it back so that an idle daemon stays small.
  trimTimer.expires_after(std::chrono::seconds(1));
  trimTimer.async_wait([this](error_code ec) {
    if (!ec && conns.empty()) ::malloc_trim(0);
  });
}

HttpServer::HttpServer(HttpHandler handler, ServerLimits limits, std::function<bool(const Request&)> fromMemory)
    : impl_(std::make_shared<Impl>(std::move(handler), limits, std::move(fromMemory))) {}

HttpServer::HttpServer(const Router& router, ServerLimits limits)
    : HttpServer([&router](const Request& req, Reply& res) { router.Serve(req, res); }, limits,
                 [&router](const Request& req) { return router.AnsweredFromMemory(req); }) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetCallerCheck(std::function<bool(const Peer&)> check) { impl_->callerCheck = std::move(check); }

core::Status HttpServer::Bind(const std::string& host, int port) {
  impl_->addr = host + ":" + std::to_string(port);
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return core::Fail(core::Errorf("listen tcp {}: {}", impl_->addr, ec.message()));
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return core::Fail(core::Errorf("listen tcp {}: bind: {}", impl_->addr, ec.message()));
  }
  port_ = acc.local_endpoint(ec).port();
  return {};
}

core::Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return core::Fail(core::Errorf("serve on {}: not bound", impl_->addr));
  impl_->serving = true;
  net::post(impl_->io, [impl = impl_] { impl->Accept(); });
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("serve on {}: {}", impl_->addr, e.what()));
  }
  return {};
}

void HttpServer::Stop() {
  std::call_once(impl_->stopOnce, [impl = impl_] {
    // Close the listener and every connection on the I/O thread; that ends every request's
    // context, so handlers return and streams see their client gone.
    std::promise<void> closed;
    net::post(impl->io, [impl, &closed] {
      error_code ec;
      impl->acceptor.close(ec);
      impl->acceptRetry.cancel();
      impl->trimTimer.cancel();
      while (!impl->conns.empty()) impl->conns.front()->Close();
      closed.set_value();
    });
    if (impl->serving) {
      closed.get_future().wait();
    } else {
      // Never served: nothing else runs the loop.
      impl->io.run_one();
    }
    impl->pool.Join();
    impl->work.reset();
    if (!impl->serving) impl->io.poll();
  });
}

std::size_t HttpServer::OpenConnections() const { return impl_->open; }

}  // namespace api
