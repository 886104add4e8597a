// What DNS-SD announcements on the LAN hand discovery: service instances with host, port,
// addresses and TXT pairs, added and withdrawn in any order, beside this computer's interface
// table. Input: parts cut by "\n%%\n". A part whose first line is "interfaces" lists interfaces
// instead, one a line: "<name> <up 0|1> <loopback 0|1> <ip>/<prefix> ...". Any other part is an
// event: first line "add <instance>" or "remove <instance>", then lines "host <name>",
// "port <n>", "addr <address>" and "txt <key>=<value>" (a TXT string without "=" is a key with
// an empty value, as avahi splits them).
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>

#include "discovery/discovery.h"
#include "fuzz/fuzz.h"

namespace {

struct Event {
  bool Added = true;
  discovery::ServiceEntry entry;
};

class ScriptedBrowser final : public discovery::Browser {
 public:
  explicit ScriptedBrowser(std::vector<Event> events) : events_(std::move(events)) {}
  // Every event at once, then the end of the browse time, which the input sets to nothing.
  core::Status Browse(const core::Context& ctx, std::string_view, std::string_view, const Handlers& h) override {
    for (const auto& e : events_) (e.Added ? h.Added : h.Removed)(e.entry);
    while (ctx.WaitFor(std::chrono::milliseconds(1))) {
    }
    return core::Fail(*ctx.Err());
  }

 private:
  std::vector<Event> events_;
};

std::string_view after(std::string_view line, std::string_view key) { return line.substr(key.size()); }

void parseInterfaces(std::string_view part, std::vector<platform::NetInterface>& out) {
  for (std::string_view line : fuzz::Lines(part)) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
      auto sp = line.find(' ');
      words.push_back(line.substr(0, sp));
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    if (words.size() < 3) continue;
    platform::NetInterface iface{std::string(words[0]), words[1] == "1", words[2] == "1", {}};
    for (std::size_t i = 3; i < words.size(); ++i) {
      auto slash = words[i].find('/');
      iface.Addresses.push_back({std::string(words[i].substr(0, slash)),
                                 slash == std::string_view::npos ? -1 : fuzz::Number(words[i].substr(slash + 1), -1)});
    }
    out.push_back(std::move(iface));
  }
}

Event parseEvent(std::string_view part) {
  Event e;
  auto lines = fuzz::Lines(part);
  if (lines.empty()) return e;
  e.Added = !lines[0].starts_with("remove ");
  auto space = lines[0].find(' ');
  e.entry.Instance = space == std::string_view::npos ? std::string() : std::string(lines[0].substr(space + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("host ")) e.entry.Host = after(l, "host ");
    else if (l.starts_with("port ")) e.entry.Port = fuzz::Number(after(l, "port "), 0) & 0xffff;
    else if (l.starts_with("addr ")) e.entry.Addresses.emplace_back(after(l, "addr "));
    else if (l.starts_with("txt ")) {
      std::string_view kv = after(l, "txt ");
      auto eq = kv.find('=');
      e.entry.TXT.emplace_back(std::string(kv.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1)));
    }
  }
  return e;
}

bool isDottedIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<platform::NetInterface> interfaces;
  std::vector<Event> events;
  for (std::string_view part : fuzz::Parts(fuzz::View(data, size), 64)) {
    auto [first, rest] = fuzz::FirstLine(part);
    if (first == "interfaces") {
      parseInterfaces(rest, interfaces);
    } else {
      events.push_back(parseEvent(part));
    }
  }
  ScriptedBrowser browser(events);
  auto found = discovery::Discover(core::Context::Background(), std::chrono::nanoseconds(1), browser,
                                   [&] { return core::Result<std::vector<platform::NetInterface>>(interfaces); });
  if (!found) return 0;

  // What was announced last for each instance still standing, and every address it announced.
  std::map<std::string, const discovery::ServiceEntry*> standing;
  std::map<std::string, std::set<std::string>> announced;
  for (const auto& e : events) {
    if (e.Added) {
      standing[e.entry.Instance] = &e.entry;
      announced[e.entry.Instance].insert(e.entry.Addresses.begin(), e.entry.Addresses.end());
    } else {
      standing.erase(e.entry.Instance);
      announced.erase(e.entry.Instance);
    }
  }
  FUZZ_CHECK(found->size() == standing.size());
  FUZZ_CHECK(std::ranges::is_sorted(*found, {}, &discovery::Server::Name));
  for (const auto& s : *found) {
    if (s.IP.empty()) continue;
    FUZZ_CHECK(isDottedIPv4(s.IP));
    FUZZ_CHECK(!s.IP.starts_with("127."));
  }
  auto json = discovery::ToJSON(*found);
  FUZZ_CHECK(json.is_array() && json.size() == found->size());
  return 0;
}
