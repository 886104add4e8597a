// Test helper for the integration suite: runs one Discover against the running avahi-daemon and
// prints {"networks": [...], "servers": [...]} on standard output. While browsing it reports every
// browser event on standard error ("added NAME ADDRESSES", "removed NAME") so that a test can act
// between events, and a line "stop" on standard input ends the browse early, as a caller's
// cancellation does. Exit status 1 with the error on standard error when Discover fails.
//
//     discover_probe SECONDS
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "discovery/discovery.h"

namespace {

class ReportingBrowser final : public discovery::Browser {
 public:
  explicit ReportingBrowser(discovery::Browser& inner) : inner_(inner) {}

  core::Status Browse(const core::Context& ctx, std::string_view type, std::string_view domain,
                      const Handlers& handlers) override {
    Handlers reporting{
        .Added =
            [&](const discovery::ServiceEntry& e) {
              std::string line = "added " + e.Instance;
              for (const auto& a : e.Addresses) line += " " + a;
              report(line);
              handlers.Added(e);
            },
        .Removed =
            [&](const discovery::ServiceEntry& e) {
              report("removed " + e.Instance);
              handlers.Removed(e);
            },
    };
    return inner_.Browse(ctx, type, domain, reporting);
  }

 private:
  static void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  discovery::Browser& inner_;
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
// libdbus (under the Avahi client) takes its connection and dispatch locks in one order when a
// connection is set up and in the other when it is closed, on the same thread; ThreadSanitizer
// reports the order, which cannot deadlock here. Only frames inside libdbus are matched.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: discover_probe SECONDS\n");
    return 2;
  }
  double seconds = std::strtod(argv[1], nullptr);

  core::Context ctx = core::Context::Background().WithCancel();
  // Left running at exit: it may be blocked reading standard input.
  std::thread([ctx] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "stop") ctx.Cancel();
  }).detach();

  auto avahi = discovery::NewAvahiBrowser();
  ReportingBrowser browser(*avahi);
  auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  auto found = discovery::Discover(ctx, duration, browser, platform::ListInterfaces);
  if (!found) {
    std::fprintf(stderr, "discover: %s\n", found.error().message().c_str());
    return 1;
  }
  core::OrderedJson networks = core::OrderedJson::array();
  for (const auto& n : discovery::localNetworks()) networks.push_back(n.String());
  core::OrderedJson out;
  out["networks"] = networks;
  out["servers"] = discovery::ToJSON(*found);
  std::printf("%s\n", core::EncodeJSON(out).c_str());
  return 0;
}
