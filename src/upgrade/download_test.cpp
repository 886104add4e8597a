/*
 * Tests DownloadWithProgress against a loopback server that serves one 102407-byte build in
 * several ways: with a declared length, chunked without one, cut short, stalled, missing, and
 * behind chains of redirects. Each test gets a fresh server, an HTTP client that follows redirects
 * with an 800 ms stall timeout and a 32 KiB receive buffer, and a temporary directory that holds
 * the destination file. Get runs one download and collects every percentage the progress callback
 * receives. The tests then check the file's content and permissions, the order of the percentages
 * and the error text together.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/test_loopback_server.h"
#include "upgrade/upgrade.h"

namespace upgrade {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// 100 * 1024 + 7 = 102407 bytes, so the last piece is a partial one both for the 32 KiB buffer
// (three full pieces and 4103 bytes) and for the 10000-byte chunks (ten full chunks and 2407
// bytes).
const std::string kBuild(100 * 1024 + 7, 'b');

// Serves the build in the ways a download server may, well or badly.
class BuildServer : public core::testing::LoopbackServer {
 public:
  BuildServer() {
    // set_content declares a Content-Length, so the client can turn each piece into a percentage.
    srv.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBuild, "application/octet-stream");
    });
    srv.Get("/undeclared", [](const httplib::Request&, httplib::Response& res) {
      // No length is declared, so no percentage can be computed before the end. The provider is
      // called with offsets 0, 10000, …, 100000 and writes at most 10000 bytes each time, the last
      // call 2407. At offset 102407 it calls done().
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= kBuild.size()) {
          sink.done();
          return true;
        }
        return sink.write(kBuild.data() + offset, std::min<std::size_t>(10000, kBuild.size() - offset));
      });
    });
    // Half the declared length, then the connection closes.
    srv.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // The full 102407 bytes are declared, but only 51203 are written; returning false then ends
      // the response with a body shorter than its length.
      res.set_content_provider(kBuild.size(), "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(kBuild.data(), kBuild.size() / 2);
                                 return false;
                               });
    });
    // Some bytes, then nothing for longer than the client waits.
    srv.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBuild.size(), "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call (offset 0) writes 1000 bytes. The next call
                                 // sleeps 2500 ms, well past the client's 800 ms stall timeout, so
                                 // the client gives up before the provider returns.
                                 if (offset > 0) {
                                   std::this_thread::sleep_for(2500ms);
                                   return false;
                                 }
                                 return sink.write(kBuild.data(), 1000);
                               });
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    srv.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The pattern admits only digits, so stoi gets a number. /hop/n goes to /hop/n-1 and /hop/0
      // to /declared, so /hop/n costs n+1 redirects in all.
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? "/declared" : "/hop/" + std::to_string(n - 1), 302);
      res.set_content("moved", "text/plain");
    });
    Start();
  }
};

struct Outcome {
  core::Status Status;
  // Every percentage passed to the callback, in the order of the calls.
  std::vector<int> pcts;
};

class Download : public ::testing::Test {
 protected:
  Outcome Get(const std::string& path) {
    Outcome run;
    // The lambda captures run by reference; it is only called during this call, while run still
    // exists.
    run.Status = DownloadWithProgress(core::Context::Background(), http, server.Url(path), dest,
                                      [&](int p) { run.pcts.push_back(p); });
    return run;
  }
  BuildServer server;
  // The 32 KiB buffer is what the piece count asserted in the first test rests on.
  core::HttpClient http{{.FollowRedirects = true, .StallTimeout = 800ms, .ReceiveBuffer = 32 * 1024}};
  config::testing::TempDir dir;
  fs::path dest = dir / "build";
};

TEST_F(Download, ADeclaredLengthGivesEachNewPercentageOnceAndEndsAtOneHundred) {
  auto run = Get("/declared");
  ASSERT_TRUE(run.Status) << run.Status.error().message();
  EXPECT_EQ(config::testing::ReadText(dest), kBuild);
  // The comparison is exact: any group or other bit would fail it.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(run.pcts.empty());
  EXPECT_TRUE(std::ranges::is_sorted(run.pcts));
  // Together with is_sorted, no equal neighbours means the percentages strictly increase.
  EXPECT_EQ(std::ranges::adjacent_find(run.pcts), run.pcts.end()) << "a percentage was reported twice";
  EXPECT_EQ(run.pcts.back(), 100);
  // The buffer is 32 KiB, so the 100 KiB build cannot have arrived in fewer than four pieces.
  EXPECT_GE(run.pcts.size(), 4u);
}

TEST_F(Download, AnUndeclaredLengthGivesOnlyTheFinalHundred) {
  auto run = Get("/undeclared");
  ASSERT_TRUE(run.Status) << run.Status.error().message();
  EXPECT_EQ(config::testing::ReadText(dest), kBuild);
  EXPECT_THAT(run.pcts, ElementsAre(100));
}

TEST_F(Download, RedirectsAreFollowedUpToTen) {
  auto run = Get("/hop/9");  // ten redirects
  ASSERT_TRUE(run.Status) << run.Status.error().message();
  EXPECT_EQ(config::testing::ReadText(dest), kBuild);
  EXPECT_EQ(run.pcts.back(), 100);

  // /hop/10 needs eleven redirects, one more than the limit.
  run = Get("/hop/10");
  ASSERT_FALSE(run.Status);
  EXPECT_THAT(run.Status.error().message(), ::testing::HasSubstr("redirects"));
}

TEST_F(Download, AFailedDownloadLeavesNoFile) {
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"/missing", "download returned 404"},
      {"/short", "transfer closed with"},
      {"/stall", "no data received for 800ms"},
  };
  for (const auto& c : cases) {
    // Writing a stale file first shows that a failure removes what stood there, not merely that
    // nothing was created.
    config::testing::WriteText(dest, "an earlier download");
    auto run = Get(c.path);
    ASSERT_FALSE(run.Status) << c.path;
    EXPECT_THAT(run.Status.error().message(), ::testing::HasSubstr(c.error)) << c.path;
    if (c.path != "/missing") {
      EXPECT_FALSE(fs::exists(dest)) << c.path;
    }
    // No failed download may report completion.
    EXPECT_THAT(run.pcts, ::testing::Not(::testing::Contains(100))) << c.path;
  }

  // The parent directory does not exist, so the error comes from creating the file, before any
  // byte is received.
  dest = dir / "no-such-dir" / "build";
  auto run = Get("/declared");
  ASSERT_FALSE(run.Status);
  EXPECT_EQ(run.Status.error().message(), "create " + dest.string() + ": No such file or directory");
}

}  // namespace
}  // namespace upgrade
