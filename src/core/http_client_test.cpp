/*
 * Tests HttpClient against a loopback HTTP server run in this process. The tests check that
 * headers and body reach the peer, that redirects are followed only when asked, and that the
 * overall time-out, cancellation and a context deadline each end a request. They also check that
 * the stall limit cuts off a silent stream but not a slow one, that the receive buffer bounds the
 * pieces a sink gets, that a burst of concurrent requests leaves only a few idle connections, and
 * that a refused port is an error. Each test builds its own server and client.
 */
#include "core/http_client.h"

#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/test_loopback_server.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// A loopback server for the client to talk to.
class LoopbackServer : public testing::LoopbackServer {
 public:
  // Every route this file's tests use is added before Start() is called at the end of the
  // constructor.
  LoopbackServer() {
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Sleeping 3 s outlasts the 300 ms time-out and the 100 ms and 200 ms cut-offs used below,
      // so those requests always end on the client side first.
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 302);
    });
    srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    // A byte every 150 ms: slow, but never silent for long.
    srv.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the count of bytes written so far. Six one-byte writes
      // bring the offset to 6, so the body is "xxxxxx" and no gap is longer than about 150 ms,
      // well under the 800 ms stall limit.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 6) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(150ms);
        return sink.write("x", 1);
      });
    });
    // One byte, then silence.
    srv.Get("/stuck", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        // After the first byte the provider waits 2.5 s before finishing, longer than the 800 ms
        // stall limit, so the client gives up holding only "x".
        if (offset > 0) {
          std::this_thread::sleep_for(2500ms);
          sink.done();
          return true;
        }
        return sink.write("x", 1);
      });
    });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 50,000 bytes is many times the 1,024-byte receive buffer used below, so the body reaches
      // the sink in several pieces.
      res.set_content(std::string(50000, 'b'), "application/octet-stream");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Joining the X-Probe header and the body with "|" lets one comparison prove that both were
      // sent.
      res.set_content(req.get_header_value("X-Probe") + "|" + req.body, "text/plain");
    });
    Start();
  }
};

TEST(HttpClient, SendsHeadersAndBodyAndReportsStatus) {
  LoopbackServer s;
  HttpClient c({.Timeout = 5s});
  // The fields are in HttpRequest's aggregate order: method, URL, headers, body.
  auto r = c.Do(Context::Background(), {"POST", s.Url("/echo"), {{"X-Probe", "p"}}, "{\"a\":1}"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "p|{\"a\":1}");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackServer s;
  // Without FollowRedirects the 302 is itself the response, not an error.
  auto plain = HttpClient({.Timeout = 5s}).Do(Context::Background(), {"GET", s.Url("/moved")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Status, 302);
  auto followed = HttpClient({.Timeout = 5s, .FollowRedirects = true}).Do(Context::Background(), {"GET", s.Url("/moved")});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "fine");
}

TEST(HttpClient, TimeOutCancellationAndDeadlineEndTheRequest) {
  LoopbackServer s;
  HttpClient c({.Timeout = 300ms});
  // The query carries a token so the check below can show that the time-out error text leaves it
  // out.
  auto timed_out = c.Do(Context::Background(), {"GET", s.Url("/slow?access_token=secret")});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message().find("secret"), std::string::npos) << timed_out.error().message();

  // With a 60 s client time-out, the two failures below can only come from the context, not from
  // the client's own limit.
  HttpClient patient({.Timeout = 60s});
  auto ctx = Context::Background().WithCancel();
  // Cancels from another thread 100 ms in, while Do is still waiting on /slow.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = patient.Do(ctx, {"GET", s.Url("/slow")});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();

  // A 200 ms context deadline, far shorter than the client's 60 s, must surface as
  // ErrDeadlineExceeded.
  auto expired = patient.Do(Context::Background().WithTimeout(200ms), {"GET", s.Url("/slow")});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrDeadlineExceeded)) << expired.error().message();
}

TEST(HttpClient, StallTimeoutCutsOffASilentPeerButNotASlowOne) {
  LoopbackServer s;
  // There is no overall Timeout here, so only the stall limit can end the /stuck transfer.
  HttpClient c({.StallTimeout = 800ms});
  std::string got;
  auto slow = c.Stream(Context::Background(), {"GET", s.Url("/trickle")}, nullptr, [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(got, "xxxxxx");

  got.clear();
  auto stuck = c.Stream(Context::Background(), {"GET", s.Url("/stuck")}, nullptr, [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  ASSERT_FALSE(stuck);
  // The error names the method as "Get", quotes the full URL and gives the limit as "800ms".
  EXPECT_EQ(stuck.error().message(), "Get \"" + s.Url("/stuck") + "\": no data received for 800ms");
  EXPECT_EQ(got, "x");
}

TEST(HttpClient, TheReceiveBufferBoundsTheSinksPieces) {
  LoopbackServer s;
  HttpClient c({.ReceiveBuffer = 1024});
  std::size_t total = 0, largest = 0;
  auto r = c.Stream(Context::Background(), {"GET", s.Url("/big")}, nullptr, [&](std::string_view chunk) {
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    return true;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(total, 50000u);
  // No piece may exceed the 1,024-byte ReceiveBuffer, while all 50,000 bytes still arrive.
  EXPECT_LE(largest, 1024u);
}

// Counts this process's open descriptors by listing /proc/self/fd, so this test depends on Linux's
// procfs.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(HttpClient, ABurstOfRequestsLeavesAFewIdleConnectionsNotOnePerRequest) {
  testing::LoopbackServer s;
  // A 32-thread pool lets the server answer all 24 requests at once, so the client really holds
  // many connections at the same time.
  s.srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.srv.Get("/pause", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("ok", "text/plain");
  });
  s.Start();
  HttpClient client({.Timeout = 10s});
  // The first request runs before the baseline is taken, so that the client's first kept transfer
  // is already counted in `before`.
  ASSERT_TRUE(client.Do(Context::Background(), {.URL = s.Url("/pause")}));
  const std::size_t before = openDescriptors();
  {
    // The jthreads join as the vector leaves this block, so every request in the burst has
    // finished before any counting.
    std::vector<std::jthread> burst;
    for (int i = 0; i < 24; ++i)
      burst.emplace_back([&] { EXPECT_TRUE(client.Do(Context::Background(), {.URL = s.Url("/pause")})); });
  }
  // Four transfers are kept, one of them already before the burst; each holds its connection,
  // the server's end of it (the server runs in this process) and a pair of wake-up sockets. The
  // server's threads close their ends of the connections let go a moment after the client does.
  const std::size_t bound = before + 3 * 4;
  // Polls every 10 ms for up to 5 s, giving the server's threads time to close their ends before
  // the final check.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       openDescriptors() > bound && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(openDescriptors(), bound);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  int port;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port when the
    // client connects.
    LoopbackServer s;
    port = s.port;
  }
  auto r = HttpClient({.Timeout = 5s}).Do(Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_FALSE(r);
}

TEST(HttpClient, Escaping) {
  // "é" is two UTF-8 bytes, each escaped on its own, and "%" itself becomes %25.
  EXPECT_EQ(PathEscape("a/b c%é"), "a%2Fb%20c%25%C3%A9");
  // Unlike a path segment, a query value turns a space into "+", while "/" and "=" are escaped.
  EXPECT_EQ(QueryEscape("a b&c=d/"), "a+b%26c%3Dd%2F");
  EXPECT_EQ(RedactURL("http://h/p?access_token=x#f"), "http://h/p");
}

}  // namespace
}  // namespace core
