// The Avahi client runs its D-Bus connection on a threaded poll: every callback below runs on
// that poll thread, so the browse state is touched by that thread alone while the browse runs,
// and by the calling thread only before the poll starts and after it has stopped.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "discovery/browser.h"

namespace discovery {
namespace {

// Where an instance was seen: avahi reports each instance once per interface and protocol.
using Link = std::pair<AvahiIfIndex, AvahiProtocol>;

class Session {
 public:
  explicit Session(const Browser::Handlers& handlers) : handlers_(handlers) {}

  // Stops the poll thread before anything it uses goes away.
  ~Session() {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // frees its browser and resolvers too
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  core::Status Start(const std::string& type, const std::string& domain) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return core::Fail("start avahi event loop: out of memory");
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &Session::onClient, this, &err);
    if (client_ == nullptr) return core::Fail(core::Errorf("connect to avahi-daemon: {}", avahi_strerror(err)));
    auto* browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                              domain.c_str(), AvahiLookupFlags(0), &Session::onBrowse, this);
    if (browser == nullptr)
      return core::Fail(core::Errorf("browse {}: {}", type, avahi_strerror(avahi_client_errno(client_))));
    if (avahi_threaded_poll_start(poll_) < 0) return core::Fail("start avahi event loop");
    return {};
  }

  // Waits until the context ends or the browse fails, whichever comes first.
  core::Status Wait(const core::Context& ctx) {
    auto registration = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto over = [&] { return cancelled_ || failure_.has_value(); };
    while (!over() && !ctx.Done()) {
      if (auto deadline = ctx.Deadline())
        cv_.wait_until(lk, *deadline, over);
      else
        cv_.wait(lk, over);
    }
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(*failure_);
  }

 private:
  void fail(core::Error err) {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = std::move(err);
    cv_.notify_all();
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE)
      static_cast<Session*>(self)->fail(
          core::Errorf("avahi-daemon connection failed: {}", avahi_strerror(avahi_client_errno(c))));
  }

  static void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                       void* self) {
    auto* s = static_cast<Session*>(self);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        s->appeared(iface, proto, name, type, domain);
        break;
      case AVAHI_BROWSER_REMOVE:
        s->disappeared(iface, proto, name);
        break;
      case AVAHI_BROWSER_FAILURE:
        s->fail(core::Errorf("browse {}: {}", type != nullptr ? type : "",
                             avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b)))));
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
  }

  void appeared(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type, const char* domain) {
    Link link{iface, proto};
    instances_[name].seenOn.insert(link);
    auto& resolvers = resolvers_[{link, name}];
    if (!resolvers.empty()) return;
    // One resolver per address family: a resolver yields a single address, and a server is
    // reached by whichever of its addresses suits this computer.
    for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
      auto* r = avahi_service_resolver_new(client_, iface, proto, name, type, domain, family,
                                           AvahiLookupFlags(0), &Session::onResolve, this);
      if (r != nullptr) resolvers.push_back(r);
    }
  }

  void disappeared(AvahiIfIndex iface, AvahiProtocol proto, const char* name) {
    Link link{iface, proto};
    if (auto it = resolvers_.find({link, name}); it != resolvers_.end()) {
      for (auto* r : it->second) avahi_service_resolver_free(r);
      resolvers_.erase(it);
    }
    auto it = instances_.find(name);
    if (it == instances_.end()) return;
    it->second.seenOn.erase(link);
    if (!it->second.seenOn.empty()) return;
    // Only an instance that was reported as added is reported as removed.
    if (it->second.last) handlers_.Removed(*it->second.last);
    instances_.erase(it);
  }

  static void onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                        const char* name, const char*, const char*, const char* host, const AvahiAddress* address,
                        uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* s = static_cast<Session*>(self);
    if (event == AVAHI_RESOLVER_FOUND) {
      s->resolved(name, host, address, port, txt);
      return;
    }
    // A family the host has no address of ends in failure; the other resolver may still answer.
    if (auto it = s->resolvers_.find({Link{iface, proto}, name}); it != s->resolvers_.end())
      std::erase(it->second, r);
    avahi_service_resolver_free(r);
  }

  void resolved(const char* name, const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt) {
    auto it = instances_.find(name);
    if (it == instances_.end()) return;
    ServiceEntry entry{.Instance = name, .Host = host != nullptr ? host : "", .Port = port};
    if (address != nullptr) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      if (avahi_address_snprint(text, sizeof text, address) != nullptr) entry.Addresses.emplace_back(text);
    }
    for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
      char* key = nullptr;
      char* value = nullptr;
      if (avahi_string_list_get_pair(item, &key, &value, nullptr) != 0) continue;
      entry.TXT.emplace_back(key, value != nullptr ? value : "");
      avahi_free(key);
      avahi_free(value);
    }
    it->second.last = entry;
    handlers_.Added(entry);
  }

  struct Instance {
    std::set<Link> seenOn;
    std::optional<ServiceEntry> last;  // set once resolved
  };

  const Browser::Handlers& handlers_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, Instance> instances_;
  std::map<std::pair<Link, std::string>, std::vector<AvahiServiceResolver*>> resolvers_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<core::Error> failure_;
};

class AvahiBrowser final : public Browser {
 public:
  core::Status Browse(const core::Context& ctx, std::string_view type, std::string_view domain,
                      const Handlers& handlers) override {
    Session session(handlers);
    if (auto started = session.Start(std::string(type), std::string(domain)); !started) return started;
    return session.Wait(ctx);
  }
};

}  // namespace

std::unique_ptr<Browser> NewAvahiBrowser() { return std::make_unique<AvahiBrowser>(); }

}  // namespace discovery
