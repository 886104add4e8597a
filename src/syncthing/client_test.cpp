// The client's request forms and error outcomes, against a small loopback server that plays
// Syncthing answer by answer.
#include "syncthing/client.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/test_loopback_server.h"
#include "syncthing/test_support.h"

namespace syncthing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The peer device ID for every Reconcile case here; the expected request lines show it unchanged
// in the device path.
constexpr char kPeer[] = "XW4UY46-VHRCAEN-OTRLIUX-BIIMJVP-KPVFKQW-4H5TU2H-MYSYKFX-S53S7AL";

// One request as the fake saw it; `request` uses the raw target, so it keeps the query and percent
// escapes such as "%20", and a missing header reads as "".
struct Seen {
  std::string request;  // "METHOD /path?query" as it arrived
  std::string apiKey;
  std::string contentType;
  std::string Body;
};

// Answers "METHOD /path" from a table (404 "not found" for anything else) and records each request.
class FakeSyncthing {
 public:
  // A canned reply; `delay` holds the reply back so the client's own timeout can fire first.
  struct Answer {
    int Status = 200;
    std::string Body;
    std::chrono::milliseconds delay{0};
  };

  // Each request is recorded before the lookup, so unanswered requests show up in seen() too; the
  // lookup key uses the decoded path without query, which is why table keys carry a literal space
  // ("f 1") while recorded lines show "f%201".
  explicit FakeSyncthing(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    testing::handleAll(server_.srv, [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{404, "not found"};
      {
        std::lock_guard lk(mu_);
        seen_.push_back({req.method + " " + req.target, req.get_header_value("X-API-Key"),
                         req.get_header_value("Content-Type"), req.body});
        if (auto it = answers_.find(req.method + " " + req.path); it != answers_.end()) a = it->second;
      }
      // The sleep happens after the lock is released, so a slow reply does not hold up recording
      // or answering other requests.
      if (a.delay > 0ms) std::this_thread::sleep_for(a.delay);
      res.status = a.Status;
      // Every reply claims JSON, even HTML or empty bodies, so any decode failure comes from the
      // body itself and not from the content type.
      res.set_content(a.Body, "application/json");
    });
    // Started only once the handler is installed, so no request can arrive unhandled.
    server_.Start();
  }

  std::string base() const { return server_.base(); }
  // Returns a copy taken under the lock, so the test can read it while the server thread is still
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Request lines only, in arrival order, for ElementsAre comparisons.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.request);
    return out;
  }

 private:
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is destroyed first, before the table, mutex and record its handler uses.
  core::testing::LoopbackServer server_;
};

// Three trailing slashes on the base must all go: the recorded line is "GET /rest/system/status"
// with no "//".
TEST(ClientTest, SendsTheKeyToTheBaseWithoutDoubledSlashes) {
  FakeSyncthing st({{"GET /rest/system/status", {200, R"({"myID":"ME-1","uptime":5})"}}});
  auto id = Client::New(st.base() + "///", "the-key").DeviceID(core::Context::Background());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "ME-1");
  auto seen = st.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, "GET /rest/system/status");
  EXPECT_EQ(seen[0].apiKey, "the-key");
  EXPECT_EQ(seen[0].contentType, "");  // no body, no content type
}

// The table pins down the exact message for each answer form; 404 messages carry no path, while
// other statuses quote the body.
TEST(ClientTest, AnswerForms) {
  // 3 whitespace bytes + 600 'x' + "TAIL": the first 512 bytes are the 3 whitespace bytes and 509
  // 'x', and trimming leaves exactly 509 'x', so "TAIL" never appears.
  const std::string longBody = "\n  " + std::string(600, 'x') + "TAIL";
  struct Case {
    std::string Name;
    FakeSyncthing::Answer answer;
    std::string wantID;     // on success
    std::string wantError;  // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  };
  const std::vector<Case> cases = {
      {"empty id is returned as it is", {200, R"({"uptime":1})"}, "", ""},
      {"404 is not found", {404, "no such thing"}, "", "syncthing: not found"},
      {"500 quotes the trimmed body", {500, "  internal trouble \n"}, "", "syncthing /rest/system/status: status 500: internal trouble"},
      {"long body cut at 512 bytes, then trimmed",
       {500, longBody},
       "",
       "syncthing /rest/system/status: status 500: " + std::string(509, 'x')},
      {"empty error body", {403, ""}, "", "syncthing /rest/system/status: status 403: "},
      {"HTML on 200 is the decoder's error", {200, "<html>welcome</html>"}, "", "json: ", true},
      {"wrong type on 200 is the decoder's error", {200, R"({"myID":5})"}, "", "json: field \"myID\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSyncthing st({{"GET /rest/system/status", c.answer}});
    auto id = Client::New(st.base(), "k").DeviceID(core::Context::Background());
    if (c.wantError.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.wantID);
      continue;
    }
    ASSERT_FALSE(id);
    if (c.wantPrefix) {
      EXPECT_THAT(id.error().message(), StartsWith(c.wantError));
    } else {
      EXPECT_EQ(id.error().message(), c.wantError);
    }
    // Only a 404 may be recognisable as ErrNotFound; decode failures and other statuses must not
    // be.
    EXPECT_EQ(core::Is(id.error(), ErrNotFound), c.answer.Status == 404);
  }
}

// Three transport failures: the client timeout (200ms against a 2s delayed reply), a context
// cancelled before the call, and a port nothing should be listening on.
TEST(ClientTest, TransportFailuresNameThePath) {
  FakeSyncthing st({{"GET /rest/system/status", {200, R"({"myID":"late"})", 2s}}});

  auto slow = Client::New(st.base(), "k", 200ms).DeviceID(core::Context::Background());
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("syncthing /rest/system/status: "));
  EXPECT_THAT(slow.error().message(), HasSubstr("timed out"));

  // Cancelling before DeviceID means the call starts with a dead context; the result must still
  // satisfy Is(..., ErrCanceled).
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = Client::New(st.base(), "k").DeviceID(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().message();

  // The server lives only inside the block, so its port is taken and then released, and the
  // request that follows is expected to be refused.
  int closedPort;
  {
    core::testing::LoopbackServer gone;
    gone.Start();
    closedPort = gone.port;
  }
  auto refused = Client::New("http://127.0.0.1:" + std::to_string(closedPort), "k").DeviceID(core::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("syncthing /rest/system/status: "));
}

// The fake has no answers, so any request would show up in requests(); the final check proves
// validation happens before the first request.
TEST(ReconcileTest, RefusesIncompleteOrUnknownBackupsBeforeAnyRequest) {
  FakeSyncthing st({});
  const Client c = Client::New(st.base(), "k");
  struct Case {
    CrossDeviceConfig Cfg;
    std::string want;
  };
  // The last case has both a bad role and empty fields and gets the incompleteness message,
  // showing completeness is checked first; roles are case-sensitive, and Quote escapes the
  // embedded quote.
  const std::vector<Case> cases = {
      {{"", "/data", kPeer, "source", true}, R"(incomplete cross-device config (folder="" peer=")" + std::string(kPeer) + R"(" path="/data"))"},
      {{"f1", "/data", "", "source", true}, R"(incomplete cross-device config (folder="f1" peer="" path="/data"))"},
      {{"f1", "", kPeer, "source", true}, R"(incomplete cross-device config (folder="f1" peer=")" + std::string(kPeer) + R"(" path=""))"},
      {{"f1", "/data", kPeer, "Source", true}, R"(unknown role "Source")"},
      {{"f1", "/data", kPeer, "", true}, R"(unknown role "")"},
      {{"f\"1", "", "", "x", true}, R"(incomplete cross-device config (folder="f\"1" peer="" path=""))"},
  };
  for (const auto& c2 : cases) {
    auto s = Reconcile(core::Context::Background(), c, c2.Cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c2.want);
  }
  EXPECT_TRUE(st.requests().empty());
}

// A 200 device record without deviceID counts as unknown and is written again; the folder read
// then fails, and no folder write or ignores request follows.
TEST(ReconcileTest, PeerWithoutDeviceIDIsWrittenAgainAndErrorsStopTheSteps) {
  const std::string device = std::string("/rest/config/devices/") + kPeer;
  FakeSyncthing st({
      {"GET /rest/system/status", {200, R"({"myID":"ME"})"}},
      {"GET " + device, {200, R"({"name":"somebody"})"}},
      {"PUT " + device, {200, ""}},
      {"GET /rest/config/folders/f 1", {500, "database trouble"}},
  });
  auto s = Reconcile(core::Context::Background(), Client::New(st.base(), "k"), {"f 1", "/data", kPeer, "source", true});
  ASSERT_FALSE(s);
  // The quoted path is the escaped one: folder "f 1" is sent and reported as "f%201".
  EXPECT_EQ(s.error().message(), "read folder: syncthing /rest/config/folders/f%201: status 500: database trouble");
  EXPECT_THAT(st.requests(), ElementsAre("GET /rest/system/status", "GET " + device, "PUT " + device,
                                         "GET /rest/config/folders/f%201"));
  const auto put = st.seen()[2];
  // The peer record's exact bytes, including key order, name and the single "dynamic" address.
  EXPECT_EQ(put.Body, R"({"deviceID":")" + std::string(kPeer) + R"(","name":"Corvane backup peer","addresses":["dynamic"]})");
  EXPECT_EQ(put.contentType, "application/json");
}

// A missing status endpoint yields a wrapped 404 that Is still recognises; an HTML peer record on
// 200 is a decode error, not "not found", so Reconcile stops there.
TEST(ReconcileTest, OwnIDAndPeerFailuresAreWrapped) {
  FakeSyncthing noStatus({});
  auto s = Reconcile(core::Context::Background(), Client::New(noStatus.base(), "k"), {"f", "/d", kPeer, "target", true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read own device id: syncthing: not found");
  EXPECT_TRUE(core::Is(s.error(), ErrNotFound));

  FakeSyncthing badPeer({{"GET /rest/system/status", {200, R"({"myID":"ME"})"}},
                         {std::string("GET /rest/config/devices/") + kPeer, {200, "<html>"}}});
  s = Reconcile(core::Context::Background(), Client::New(badPeer.base(), "k"), {"f", "/d", kPeer, "target", true});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("read peer device: json: "));
}

// The peer GET returns a non-empty deviceID, so no peer write is made; the folder GET gets 404,
// and the folder body then fails to encode, so every request recorded is a GET.
TEST(ReconcileTest, APathThatIsNotUTF8IsNeverWritten) {
  FakeSyncthing st({{"GET /rest/system/status", {200, R"({"myID":"ME"})"}},
                    {std::string("GET /rest/config/devices/") + kPeer, {200, R"({"deviceID":"x"})"}}});
  auto s = Reconcile(core::Context::Background(), Client::New(st.base(), "k"), {"f", "/data/\xff", kPeer, "source", true});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("syncthing /rest/config/folders/f: encode body: json: invalid UTF-8"));
  for (const auto& r : st.requests()) EXPECT_THAT(r, StartsWith("GET "));
}

// "gone" is not in the table, so its DELETE gets 404 and counts as removed, with a log line; the
// 500 for "busy" fails and adds no log line.
TEST(RemoveFolderTest, UnknownFolderIsRemovedAndOtherFailuresAreNot) {
  FakeSyncthing st({{"DELETE /rest/config/folders/busy", {500, "locked"}}});
  const Client c = Client::New(st.base(), "k");
  core::LogCapture log;
  EXPECT_TRUE(RemoveFolder(core::Context::Background(), c, "gone"));
  EXPECT_THAT(log.Lines(), ElementsAre("info: syncthing: removed folder gone"));

  auto s = RemoveFolder(core::Context::Background(), c, "busy");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "remove folder busy: syncthing /rest/config/folders/busy: status 500: locked");
  EXPECT_EQ(log.Lines().size(), 1u);
}

// Unlike the other operations, a 404 on the options read is an error here, and it stays
// ErrNotFound through the wrapping.
TEST(EnsureListenAddressesTest, NoRelayNoRequestAndUnreadableOptionsFail) {
  FakeSyncthing st({});
  const Client c = Client::New(st.base(), "k");
  EXPECT_TRUE(EnsureListenAddresses(core::Context::Background(), c, ""));
  EXPECT_TRUE(st.requests().empty());

  auto s = EnsureListenAddresses(core::Context::Background(), c, "relay://127.0.0.1:22067");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read options: syncthing: not found");
  EXPECT_TRUE(core::Is(s.error(), ErrNotFound));
}

}  // namespace
}  // namespace syncthing
