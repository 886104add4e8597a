/*
 * Tests Discover through a FakeBrowser that replays a fixed list of Added and Removed events, with
 * a fixed interface lister, so no daemon or network is involved. The discover helper runs each
 * list with a 1 ms browse on a background context. The fake delivers every event, then waits for
 * the deadline and returns the context's error, which Discover must treat as a normal end and keep
 * its finds. The fake also records the type and domain it was asked for and the context deadline,
 * which the name and duration checks read afterwards.
 */
#include <optional>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/discovery.h"

namespace discovery {

// Lets GoogleTest print a Server as its JSON in failure messages rather than as raw bytes.
void PrintTo(const Server& s, std::ostream* os) { *os << core::EncodeJSON(ToJSON(s)); }

namespace {

using namespace std::chrono_literals;
using Clock = core::Context::Clock;

// One browser callback to replay: which handler gets called, and with what entry.
struct Event {
  enum Kind { Added, Removed } kind;
  ServiceEntry entry;
};

// Every entry shares the host box.local and, unless given, port 8080, so the tests differ only in
// what they pass.
ServiceEntry entry(std::string instance, std::vector<std::string> addresses,
                   std::vector<std::pair<std::string, std::string>> txt = {}, int port = 8080) {
  return ServiceEntry{.Instance = std::move(instance),
                      .Host = "box.local",
                      .Port = port,
                      .Addresses = std::move(addresses),
                      .TXT = std::move(txt)};
}

// Delivers its events, then browses on until the context ends, or fails at once if told to.
class FakeBrowser final : public Browser {
 public:
  explicit FakeBrowser(std::vector<Event> events, std::optional<core::Error> failure = std::nullopt)
      : events_(std::move(events)), failure_(std::move(failure)) {}

  core::Status Browse(const core::Context& ctx, std::string_view type, std::string_view domain,
                      const Handlers& handlers) override {
    // Saved so the discover helper can check that Discover asked for kServiceType under
    // kServiceDomain.
    browsed = std::string(type) + "." + std::string(domain);
    // Saved before any event, so a failing browse still shows the deadline that Discover derived
    // from its duration.
    deadline = ctx.Deadline();
    // Events go out in list order, synchronously on the calling thread, before Browse returns.
    for (const auto& e : events_) (e.kind == Event::Added ? handlers.Added : handlers.Removed)(e.entry);
    // Failing at once, well before the deadline, is what makes Discover return this error instead
    // of its finds.
    if (failure_) return core::Fail(*failure_);
    while (!ctx.Done()) ctx.WaitFor(1h);
    // Ends the way a browse that ran its full time ends: with the context's error, which Discover
    // does not return once the context is done.
    return core::Fail(*ctx.Err());
  }

  std::string browsed;
  std::optional<Clock::time_point> deadline;

 private:
  std::vector<Event> events_;
  std::optional<core::Error> failure_;
};

// One interface, up and not loopback, carrying a single address with the given prefix length.
platform::InterfaceLister lanOn(std::string address, int prefix) {
  return [=] {
    return core::Result<std::vector<platform::NetInterface>>(std::vector{platform::NetInterface{
        .Name = "eth0", .Up = true, .Loopback = false, .Addresses = {{address, prefix}}}});
  };
}

const platform::InterfaceLister noLan = [] { return core::Result<std::vector<platform::NetInterface>>{}; };

std::vector<Server> discover(std::vector<Event> events, const platform::InterfaceLister& lan = noLan) {
  FakeBrowser browser(std::move(events));
  // With 1 ms, the fake's wait ends almost at once by timeout, and its results are kept.
  auto found = Discover(core::Context::Background(), 1ms, browser, lan);
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
  // The fake joins type and domain with a dot.
  EXPECT_EQ(browser.browsed, "_corvane._tcp.local");
  return found ? *found : std::vector<Server>{};
}

std::vector<std::string> names(const std::vector<Server>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Name);
  return out;
}

TEST(Discover, AddressesOfOneInstanceAddUpAcrossEvents) {
  // A server that answers from a second network card later: the address comes from both answers,
  // the rest of the record from the latest one.
  auto found = discover({{Event::Added, entry("box", {"10.0.0.5"}, {{"name", "Box"}}, 8080)},
                         {Event::Added, entry("box", {"fe80::1", "192.168.1.20"}, {{"name", "Box"}}, 8081)}},
                        lanOn("192.168.1.7", 24));

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].IP, "192.168.1.20");
  EXPECT_EQ(found[0].Port, 8081);
}

TEST(Discover, WithdrawnInstancesAreDroppedWithTheirAddresses) {
  auto found = discover({
      {Event::Added, entry("gone", {"192.168.1.30"})},
      {Event::Added, entry("stays", {"192.168.1.31"})},
      {Event::Removed, entry("gone", {})},
      // Back after a withdrawal: what it announced before no longer counts.
      {Event::Added, entry("back", {"192.168.1.20"})},
      {Event::Removed, entry("back", {})},
      {Event::Added, entry("back", {"10.0.0.5"})},
      {Event::Removed, entry("never-added", {})},
  }, lanOn("192.168.1.7", 24));

  // gone is erased, and erasing never-added changes nothing. The survivors come out sorted by
  // name.
  ASSERT_THAT(names(found), testing::ElementsAre("back", "stays"));
  EXPECT_EQ(found[0].IP, "10.0.0.5");
}

TEST(Discover, RecordFieldsComeFromTheAnnouncement) {
  auto found = discover({
      {Event::Added, entry("inst-a", {"169.254.9.9"},
                           {{"name", "Alpha"}, {"version", "2.5.1"}, {"device_id", "dev-a"}, {"extra", "x"}}, 443)},
      {Event::Added, entry("inst-b", {"fe80::2"}, {{"version", "1.0"}})},
      {Event::Added, entry("inst-c", {"127.0.0.1"}, {{"name", ""}, {"device_id", "dev-c"}})},
      {Event::Added, entry("inst-d", {}, {{"name", "Delta"}, {"name", "Other"}, {"NAME", "Upper"}})},
  });

  // Alpha keeps its link-local IPv4 address, while the IPv6-only inst-b and the loopback-only
  // inst-c get an empty IP. inst-c's empty name falls back to the instance name. For inst-d the
  // first name wins, and NAME is a different key. Extra keys are ignored. Delta sorts before
  // inst-b because uppercase bytes come first.
  EXPECT_THAT(found, testing::ElementsAre(
                         Server{"Alpha", "box.local", "169.254.9.9", 443, "2.5.1", "dev-a"},
                         Server{"Delta", "box.local", "", 8080, "", ""},
                         Server{"inst-b", "box.local", "", 8080, "1.0", ""},
                         Server{"inst-c", "box.local", "", 8080, "", "dev-c"}));
}

TEST(Discover, SortsByNameInByteOrderWithoutMergingDevices) {
  std::vector<Event> events;
  // The index from events.size() makes every instance name unique, so the two alpha entries stay
  // apart. All of them share one device_id to show that devices are not merged.
  for (const char* name : {"beta", "\xC3\x84rger", "alpha", "zeta", "Beta", "alpha"})
    events.push_back({Event::Added, entry(std::string("i-") + name + std::to_string(events.size()),
                                          {}, {{"name", name}, {"device_id", "same-device"}})});

  // Byte order puts uppercase B before every lowercase letter, and the byte 0xC3, compared
  // unsigned, after z.
  EXPECT_THAT(names(discover(events)),
              testing::ElementsAre("Beta", "alpha", "alpha", "beta", "zeta", "\xC3\x84rger"));
}

TEST(Discover, BrowseFailureIsReturnedButAnEndedBrowseKeepsItsFinds) {
  const core::Error daemonGone("avahi-daemon connection failed: Daemon not running");
  FakeBrowser failing({{Event::Added, entry("a", {})}}, daemonGone);
  // 10 s leaves the fake's immediate failure far inside the browse time.
  auto failed = Discover(core::Context::Background(), 10s, failing, noLan);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(core::Is(failed.error(), daemonGone));

  // The caller cancels: what was found so far is the answer.
  core::Context cancelled = core::Context::Background().WithCancel();
  // Already cancelled: the fake still delivers its event, then finds the context done.
  cancelled.Cancel();
  FakeBrowser ended({{Event::Added, entry("a", {})}});
  auto kept = Discover(cancelled, 10s, ended, noLan);
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(names(*kept), testing::ElementsAre("a"));
}

TEST(Discover, DurationBelowOneNanosecondMeansThreeSeconds) {
  struct Case {
    std::chrono::nanoseconds given;
    Clock::duration browsed;
  };
  for (auto c : {Case{0ns, 3s}, Case{-5ns, 3s}, Case{1ns, 1ns}, Case{250ms, 250ms}}) {
    // The fake fails right after recording the deadline, so each case spends no browse time, and
    // the result of Discover is not needed.
    FakeBrowser browser({}, core::Error("stop here"));
    auto before = Clock::now();
    (void)Discover(core::Context::Background(), c.given, browser, noLan);
    auto after = Clock::now();

    ASSERT_TRUE(browser.deadline.has_value());
    // The deadline must lie between the clock readings taken around the call, each plus the
    // expected duration. 0 ns and -5 ns give 3 s; 1 ns and 250 ms stay as given.
    EXPECT_GE(*browser.deadline, before + c.browsed) << c.given.count();
    EXPECT_LE(*browser.deadline, after + c.browsed) << c.given.count();
  }
}

TEST(Server, EncodesFieldsInDeclarationOrder) {
  Server s{"A <&> B", "box.local", "10.254.0.2", 8080, "2.5.1", "dev-1"};
  EXPECT_EQ(core::EncodeJSON(ToJSON(std::vector{s})),
            R"([{"name":"A \u003c\u0026\u003e B","host":"box.local","ip":"10.254.0.2","port":8080,)"
            R"("version":"2.5.1","device_id":"dev-1"}])");
  EXPECT_EQ(core::EncodeJSON(ToJSON(std::vector<Server>{})), "[]");
}

}  // namespace
}  // namespace discovery
