/*
 * Drives a live HttpServer over loopback sockets with hand-written HTTP bytes and checks its
 * answers, closes, timeouts and resource use. RawClient sends exact bytes and reads against
 * deadlines through poll; Served binds a free port, runs Serve on its own thread, and stops and
 * joins when it goes out of scope. Echo's reply body names the method, path and body size, so each
 * test looks for a short expected string in the raw reply. ShortLimits shrinks the waits so
 * timeout cases finish within seconds, and Threads and OpenDescriptors read /proc to show that
 * idle connections add no threads and leave no descriptors behind.
 */
#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace api {
namespace {

using namespace std::chrono_literals;

// A raw client socket on loopback: what the test sends is exactly what the server reads.
class RawClient {
 public:
  // A failed connect is recorded as a test failure, but the object stays in use; later sends stop
  // at the first error.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
      // which would end the test process. A partial send loops on the rest, and any error stops
      // quietly.
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `want` has been seen, the peer closes, or the time runs out.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // An empty `want` never matches, so the read goes on until close or the deadline. got_ keeps
    // growing across calls, so a later ReadUntil also sees earlier replies.
    while (want.empty() || got_.find(want) == std::string::npos) {
      if (!ReadSome(end)) break;
    }
    return got_;
  }
  // True when the server closed the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Drains pending data until close or the deadline. ReadSome returns false for both, and
    // closed_ tells them apart.
    while (ReadSome(end)) {
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Once closed_ is set no more reads happen, so a closed client answers ClosedWithin at once,
    // even with a 1 ms limit.
    if (left < 0ms || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) or a poll error ends the read without marking the connection closed.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 (an orderly close) or an error such as a reset both count as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

int CountIn(const std::string& s, std::string_view what) {
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aaa" holds "aa" twice.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The server on a free loopback port, serving on its own thread until the fixture ends.
class Served {
 public:
  // Bind must succeed before the serving thread starts; Port() then reports the port the kernel
  // picked for 0.
  Served(HttpHandler h, ServerLimits limits) : server(std::move(h), limits) {
    EXPECT_TRUE(server.Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { EXPECT_TRUE(server.Serve()); });
  }
  ~Served() {
    // Stop comes before join: Serve returns only after Stop, so joining first would hang.
    server.Stop();
    thread_.join();
  }
  HttpServer server;

 private:
  std::thread thread_;
};

ServerLimits ShortLimits() {
  ServerLimits l;
  // Header 500 ms, idle 600 ms and body 1 s are all well below the 3 s the timeout tests wait.
  // They are also well above the 50 ms gaps of the piecewise header.
  l.HeaderTimeout = 500ms;
  l.IdleTimeout = 600ms;
  l.BodyTimeout = 1s;
  l.Workers = 4;
  return l;
}

// Answers with what it was asked: method, path and body size.
void Echo(const Request& req, Reply& res) {
  res.SetHeader("Content-Type", "text/plain");
  // For example, POST /second with a 3-byte body gives "POST /second 3".
  res.Body = req.Method + " " + req.Path + " " + std::to_string(req.Body.size());
}

TEST(HttpServer, RequestForms) {
  Served s(Echo, ShortLimits());
  const std::string big_headers = [] {
    std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
    // 17 fields of 1024 bytes each pass 16 KiB (16384 bytes), the MaxHeaderBytes default, before
    // the blank line.
    for (int i = 0; i < 17; ++i) h += "X-Pad-" + std::to_string(i) + ": " + std::string(1024, 'a') + "\r\n";
    return h + "\r\n";
  }();
  const std::string many_fields = [] {
    std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
    // 101 fields plus Host make 102, past the default MaxHeaderFields of 100.
    for (int i = 0; i < 101; ++i) h += "X-F" + std::to_string(i) + ": 1\r\n";
    return h + "\r\n";
  }();
  const std::string chunked_big = [] {
    std::string h = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string chunk(64 * 1024, 'b');
    // 0x10000 is 65536, so 32 such chunks make 2 MiB, twice MaxBodyBytes.
    for (int i = 0; i < 32; ++i) h += "10000\r\n" + chunk + "\r\n";
    return h + "0\r\n\r\n";
  }();
  // The 2 MiB case sends only 64 KiB, so its 413 must come from the declared Content-Length before
  // the body arrives. The NUL case passes length 30 so the string keeps the bytes after the NUL.
  struct Case {
    std::string Name;
    std::string request;
    std::string want;       // in the answer
    bool closes;            // the server closes after answering
  } cases[] = {
      {"POST without length", "POST /api/version HTTP/1.1\r\nHost: x\r\n\r\n", "POST /api/version 0", false},
      {"PUT without length", "PUT /a HTTP/1.1\r\nHost: x\r\n\r\n", "PUT /a 0", false},
      {"DELETE without length", "DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n", "DELETE /a 0", false},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST /c 5", false},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", "GET /old 0", true},
      {"percent-decoded path", "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a b 0", false},
      {"17 KiB of headers", big_headers, "431", true},
      {"101 header fields", many_fields, "431", true},
      {"2 MiB body", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(65536, 'x'), "413",
       true},
      {"2 MiB chunked body", chunked_big, "413", true},
      {"NUL in the path", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30), "400", true},
      {"garbage", "HELLO\r\n\r\n", "400", true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection, since many of them end with the server closing.
    RawClient cl(s.server.Port());
    cl.Send(c.request);
    std::string got = cl.ReadUntil(c.want);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.Name << ": " << got.substr(0, 200);
    // A kept connection is checked for 100 ms, under the 600 ms idle limit, so idleness cannot
    // close it within that window.
    EXPECT_EQ(cl.ClosedWithin(c.closes ? 3000ms : 100ms), c.closes) << c.Name;
  }
}

TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
  Served s(Echo, ShortLimits());
  RawClient cl(s.server.Port());
  // All three requests go in one send. The second carries the 3-byte body "abc" followed directly
  // by the third request, so the body length decides where the third begins.
  cl.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nPOST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = cl.ReadUntil("GET /third 0");
  auto a = got.find("GET /first 0"), b = got.find("POST /second 3"), c = got.find("GET /third 0");
  ASSERT_NE(c, std::string::npos) << got;
  // npos is the largest size_t, so a missing first or second answer also fails these orderings.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(HttpServer, ExpectContinueGetsTheGoAhead) {
  Served s(Echo, ShortLimits());
  RawClient cl(s.server.Port());
  // Only the header is sent; the body follows once the interim 100 Continue has arrived.
  cl.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(cl.ReadUntil("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
  cl.Send("abcd");
  EXPECT_NE(cl.ReadUntil("POST /e 4").find("POST /e 4"), std::string::npos);
}

TEST(HttpServer, BoundedWaits) {
  Served s(Echo, ShortLimits());
  {
    // A header that arrives in pieces, each well within the limit, is read whole.
    RawClient cl(s.server.Port());
    // Four pieces 50 ms apart take about 200 ms. That is under the 500 ms header limit, which runs
    // from the first byte rather than per piece.
    for (std::string_view piece : {"GET /sl", "ow HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
      cl.Send(piece);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(cl.ReadUntil("GET /slow 0").find("GET /slow 0"), std::string::npos);
  }
  struct Case {
    std::string Name;
    std::string sent;
  } cases[] = {
      {"header never completes", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body never completes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle before any request", ""},
      {"idle after a reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  // The header case closes by the 500 ms header limit, the body case by the 1 s body limit, and
  // both idle cases by the 600 ms idle limit. An empty `sent` sends nothing.
  for (const auto& c : cases) {
    RawClient cl(s.server.Port());
    cl.Send(c.sent);
    EXPECT_TRUE(cl.ClosedWithin(3s)) << c.Name;
  }
}

// An answer from memory comes from the I/O thread: it is given while the only worker is held.
TEST(HttpServer, AnswersFromMemoryNeedNoWorker) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, holding = false;
  ServerLimits limits = ShortLimits();
  // One worker and no growth, so /hold occupies the only worker thread for the whole test.
  limits.Workers = 1;
  limits.MaxWorkers = 1;
  // The idle limit is raised so no connection closes for idleness while the worker is held.
  limits.IdleTimeout = 30s;
  HttpServer server(
      [&](const Request& req, Reply& res) {
        if (req.Path == "/hold") {
          std::unique_lock lk(mu);
          holding = true;
          cv.notify_all();
          cv.wait(lk, [&] { return release; });
        }
        Echo(req, res);
      },
      limits, [](const Request& req) { return req.Path.starts_with("/file"); });
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  RawClient held(server.Port());
  held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lk(mu);
    // Waits until the handler really holds the worker before sending the /file requests, so they
    // cannot slip in ahead of it.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return holding; }));
  }
  RawClient cl(server.Port());
  // Both /file answers arrive while the worker is held, which shows they never queue for it.
  cl.Send("GET /file/a HTTP/1.1\r\nHost: x\r\n\r\nGET /file/b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = cl.ReadUntil("GET /file/b 0");
  EXPECT_NE(got.find("GET /file/a 0"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /file/b 0"), std::string::npos) << got;
  {
    std::lock_guard lk(mu);
    // Releasing lets /hold finish, so Stop, which waits for every handler, can return.
    release = true;
    cv.notify_all();
  }
  EXPECT_NE(held.ReadUntil("GET /hold 0").find("GET /hold 0"), std::string::npos);
  server.Stop();
  serving.join();
}

TEST(HttpServer, DisconnectCancelsTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false, cancelled = false;
  Served s(
      [&](const Request& req, Reply& res) {
        // WaitFor returning false means the context ended before 30 s; the test expects the
        // client's close to cause that.
        bool whole = req.Ctx.WaitFor(30s);
        std::lock_guard lk(mu);
        returned = true;
        cancelled = !whole;
        cv.notify_all();
        res.Body = "late";
      },
      ShortLimits());
  RawClient cl(s.server.Port());
  cl.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the request time to reach the handler before the client hangs up.
  std::this_thread::sleep_for(100ms);
  cl.Close();
  std::unique_lock lk(mu);
  // 10 s is far below the handler's 30 s wait, so a return within it already shows the wait was
  // cut short.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return returned; }));
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, StreamingReplyArrivesChunkByChunk) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: the test saw the first chunk
  bool laterWriteFailed = false, ctxEnded = false, finished = false;
  Served s(
      [&](const Request& req, Reply& res) {
        res.SetHeader("Content-Type", "text/event-stream");
        // The stream function runs after the handler returns. It captures a copy of the request
        // context so it can check Done() at the end.
        res.Stream = [&, ctx = req.Ctx](ReplyWriter& w) {
          w.Write("event: one\n\n");
          {
            std::unique_lock lk(mu);
            // Holds further writes until the test has seen the first chunk and closed its socket.
            cv.wait(lk, [&] { return step >= 1; });
          }
          // The client hangs up now; writes fail within a few tries and the context ends.
          bool ok = true;
          // Up to 200 writes 10 ms apart, about 2 s, give the failed writes time to surface.
          for (int i = 0; i < 200 && ok; ++i) {
            ok = w.Write("event: more\n\n");
            std::this_thread::sleep_for(10ms);
          }
          std::lock_guard lk(mu);
          laterWriteFailed = !ok;
          ctxEnded = ctx.Done();
          finished = true;
          cv.notify_all();
        };
      },
      ShortLimits());
  RawClient cl(s.server.Port());
  cl.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = cl.ReadUntil("event: one");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  // 0xc is 12, the byte length of "event: one\n\n", written as the chunk size.
  EXPECT_NE(got.find("c\r\nevent: one\n\n\r\n"), std::string::npos) << got;
  cl.Close();
  std::unique_lock lk(mu);
  // Set under the lock so the stream's wait cannot miss it.
  step = 1;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return finished; }));
  EXPECT_TRUE(laterWriteFailed);
  EXPECT_TRUE(ctxEnded);
}

TEST(HttpServer, StreamEndsWithTheLastChunkAndKeepsTheConnection) {
  Served s(
      [](const Request&, Reply& res) {
        res.Stream = [](ReplyWriter& w) {
          w.Write("a");
          w.Write("bc");
        };
      },
      ShortLimits());
  RawClient cl(s.server.Port());
  cl.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = cl.ReadUntil("0\r\n\r\n");
  // The hex chunk sizes 1 and 2 frame "a" and "bc", followed by the zero-size last chunk.
  EXPECT_NE(got.find("1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"), std::string::npos) << got;
  // A second 200 on the same connection shows the last chunk did not close it.
  cl.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(CountIn(cl.ReadUntil("0\r\n\r\n0\r\n\r\n"), "HTTP/1.1 200"), 2);
}

TEST(HttpServer, ManyIdleConnectionsAreBounded) {
  auto fds_before = OpenDescriptors();
  ServerLimits limits = ShortLimits();
  // The idle limit is raised so none of the 600 clients is dropped for idleness; only displacement
  // closes them.
  limits.IdleTimeout = 60s;
  limits.MaxConnections = 512;
  {
    Served s(Echo, limits);
    // Counted after the serving thread started, so any later rise means connections cost threads.
    int threads_serving = Threads();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<RawClient>(s.server.Port()));
    // Let the server accept them all.
    for (int i = 0; i < 200 && s.server.OpenConnections() < 512; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(s.server.OpenConnections(), 512u);
    EXPECT_EQ(Threads(), threads_serving);

    RawClient fresh(s.server.Port());
    fresh.Send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fresh.ReadUntil("GET /api/version 0", 2s).find("GET /api/version 0"), std::string::npos);
    // The displaced ones were closed by the server.
    int closed = 0;
    // 1 ms is enough, because a close the server already sent is read at once.
    for (auto& c : idle) closed += c->ClosedWithin(1ms) ? 1 : 0;
    // 600 idle clients plus fresh make 601 connections. At most 512 stay open and fresh is one of
    // them, so at most 511 idle ones remain and at least 89 were closed.
    EXPECT_GE(closed, 600 - 511);
  }
  // After the server has stopped and every client has closed at scope end, the descriptor count
  // must match the start.
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST(HttpServer, SecondBindOnThePortFails) {
  HttpServer a(Echo), b(Echo);
  ASSERT_TRUE(a.Bind("127.0.0.1", 0));
  // a still holds the port, so binding b to the same address must fail.
  auto again = b.Bind("127.0.0.1", a.Port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace api
