/*
 * Tests the update check against a loopback server that answers as the console, and tests the
 * rules for what is offered. Console answers the check path with whatever Status and Body hold
 * when the request arrives, and records the request target. Each case therefore sets them before
 * calling Check. The tests cover the query sent, decoding that skips unknown keys, the sorting of
 * failures into ErrCheckStatus, ErrCheckAnswer or neither, and the version and address rules of
 * ValidateOffer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_loopback_server.h"
#include "upgrade/upgrade.h"

namespace upgrade {
namespace {

using namespace std::chrono_literals;

// A console whose answer to the check is set per case.
class Console : public core::testing::LoopbackServer {
 public:
  Console() {
    // Only this path is served, under the "/base" prefix that each test passes as the backend URL.
    srv.Get("/base/api/installer/upgrade/check", [this](const httplib::Request& req, httplib::Response& res) {
      Target = req.target;
      res.status = Status;
      res.set_content(Body, "application/json");
    });
    Start();
  }
  int Status = 200;
  std::string Body;
  std::string Target;
};

TEST(Check, AsksForThisPlatformAndVersionAndDecodesTheAnswer) {
  Console console;
  core::HttpClient http({.Timeout = 5s});
  // "extra" and the "other" binary show that unknown keys are skipped or carried along without
  // failing the decode. OfferedBuild still picks only the client binary's address.
  console.Body = R"({"latest_version":"1.1.0","current_version":"1.0.2","has_update":true,"extra":[1],
                     "binaries":{"corvane_client":"http://h/b","other":"x"},"platform":"linux"})";
  auto r = Check(core::Context::Background(), http, console.Url("/base"), "1.0.2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(console.Target, "/base/api/installer/upgrade/check?platform=linux&current_version=1.0.2&client=client");
  EXPECT_EQ(r->LatestVersion, "1.1.0");
  EXPECT_TRUE(r->HasUpdate);
  EXPECT_EQ(OfferedBuild(*r), "http://h/b");
  // The reply the browser gets: the console's keys in order, client only when there is one.
  EXPECT_EQ(core::EncodeJSON(ToJSON(*r)),
            R"({"latest_version":"1.1.0","current_version":"1.0.2","has_update":true,)"
            R"("binaries":{"corvane_client":"http://h/b","other":"x"},"platform":"linux"})");
  // Clearing binaries and setting Client shows that the empty object is still written and that
  // client is appended last.
  r->Client = "client";
  r->Binaries.clear();
  EXPECT_THAT(core::EncodeJSON(ToJSON(*r)), ::testing::EndsWith(R"("binaries":{},"platform":"linux","client":"client"})"));
}

TEST(Check, FailuresAreToldApartByKind) {
  Console console;
  core::HttpClient http({.Timeout = 5s});
  struct Case {
    int Status;
    std::string Body;
    const core::Error* kind;
    std::string message;
  };
  // A non-200 status comes first, then bodies that fail at different stages: not JSON, not an
  // object, and a field of the wrong type at top level and inside binaries. Each body failure
  // carries ErrCheckAnswer, with the decode message after the shared prefix.
  const Case cases[] = {
      {503, "{}", &ErrCheckStatus, "update server returned HTTP 503"},
      {200, "<html>", &ErrCheckAnswer, "invalid response from update server: "},
      {200, "[1]", &ErrCheckAnswer, "invalid response from update server: json: cannot decode array"},
      {200, R"({"has_update":"yes"})", &ErrCheckAnswer, "invalid response from update server: json: field \"has_update\""},
      {200, R"({"binaries":{"corvane_client":7}})", &ErrCheckAnswer, "invalid response from update server: json: field \"binaries\""},
  };
  for (const auto& c : cases) {
    console.Status = c.Status;
    console.Body = c.Body;
    auto r = Check(core::Context::Background(), http, console.Url("/base"), "1.0.2");
    ASSERT_FALSE(r) << c.Body;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.Body;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message)) << c.Body;
  }
  // Nothing is expected to listen on port 1, so this failure comes from the transport and must
  // match neither sentinel.
  auto unreachable = Check(core::Context::Background(), http, "http://127.0.0.1:1", "1.0.2");
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(Is(unreachable.error(), ErrCheckStatus) || Is(unreachable.error(), ErrCheckAnswer));
}

TEST(Offer, OnlyAnUpdateWithAnAddressIsOffered) {
  // An update flag of false, a map without the client key, and an empty address each give "".
  CheckResponse r{.LatestVersion = "2.0.0", .HasUpdate = false, .Binaries = {{"corvane_client", "http://h/b"}}};
  EXPECT_EQ(OfferedBuild(r), "");
  r.HasUpdate = true;
  r.Binaries = {{"other", "http://h/o"}};
  EXPECT_EQ(OfferedBuild(r), "");
  r.Binaries = {{"corvane_client", ""}};
  EXPECT_EQ(OfferedBuild(r), "");
}

TEST(Offer, VersionAndAddressMustBeUsable) {
  struct Case {
    std::string version, url, error;
  };
  const std::string badURL = "invalid response from update server: the address of corvane_client is not an http or https address";
  const Case cases[] = {
      {"1.0.3", "https://downloads.example/build", ""},
      {"v2.10.0-rc.1+build.7", "HTTP://127.0.0.1:8080/b?x=1", ""},
      {"", "http://h/b", "invalid response from update server: no latest_version for the offered build"},
      {"1.0.3; rm -rf /", "http://h/b", R"(invalid response from update server: latest_version "1.0.3; rm -rf /" is not a version)"},
      {"../../x", "http://h/b", R"(invalid response from update server: latest_version "../../x" is not a version)"},
      {"1..2", "http://h/b", R"(invalid response from update server: latest_version "1..2" is not a version)"},
      {"1.2-", "http://h/b", R"(invalid response from update server: latest_version "1.2-" is not a version)"},
      {"1.0.3", "file:///etc/passwd", badURL},
      {"1.0.3", "ftp://h/b", badURL},
      {"1.0.3", "http://", badURL},
      {"1.0.3", "http:///b", badURL},
      {"1.0.3", "http://h/b c", badURL},
      {"1.0.3", "/relative/b", badURL},
  };
  for (const auto& c : cases) {
    CheckResponse r{.LatestVersion = c.version, .HasUpdate = true, .Binaries = {{"corvane_client", c.url}}};
    auto s = ValidateOffer(r);
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.version << " " << c.url;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrCheckAnswer));
    }
  }
}

}  // namespace
}  // namespace upgrade
