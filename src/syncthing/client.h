// The program's whole client of the local Syncthing's REST interface, and the "ensure" operations
// built on it. Each ensure operation reads Syncthing's current state first and writes only what
// differs, so repeating it changes nothing once the state is right; it retries nothing and returns
// every error to its caller. A Client holds nothing that changes after New: it is cheap to copy,
// and several threads may use one at the same time. Two callers reconciling the same folder at once
// could both write (the later write wins); the program reconciles from one loop only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"

namespace syncthing {

// Where the program's own Syncthing serves its REST interface.
inline constexpr std::string_view kLocalBaseURL = "http://127.0.0.1:13182";

// Every request is bounded by this (connecting, sending, waiting for and reading the answer),
// whatever the caller's context allows.
inline constexpr std::chrono::seconds kRequestTimeout{15};

// Every answer with status 404, whatever the request: Is(err, ErrNotFound), also when wrapped.
extern const core::Error ErrNotFound;  // "syncthing: not found"

// One WAN backup as seen from this computer: what Reconcile brings Syncthing in line with.
struct CrossDeviceConfig {
  std::string FolderID;      // the Syncthing folder ID the console assigned to the backup
  std::string Path;          // the local folder to back up
  std::string PeerDeviceID;  // the backup server's Syncthing device ID
  std::string Role;          // "source" or "target"
  bool Enabled = false;      // a disabled backup gives a paused folder
};

class Client {
 public:
  // A client of the Syncthing at `baseURL` (trailing "/" removed) that sends `apiKey` as
  // X-API-Key on every request. Connections are pooled process-wide and reused. `timeout`
  // replaces kRequestTimeout only in tests.
  static Client New(std::string_view baseURL, std::string apiKey,
                    std::chrono::milliseconds Timeout = kRequestTimeout);

  // The local Syncthing's own device ID (`myID` of GET /rest/system/status), unchanged, also
  // when it is empty.
  core::Result<std::string> DeviceID(const core::Context& ctx) const;

 private:
  friend core::Status Reconcile(const core::Context&, const Client&, const CrossDeviceConfig&);
  friend core::Status RemoveFolder(const core::Context&, const Client&, std::string_view);
  friend core::Status EnsureListenAddresses(const core::Context&, const Client&, std::string_view);

  using Query = std::vector<std::pair<std::string, std::string>>;
  // Reads a 2xx answer's body into the target record; its error is returned as it stands.
  using Decoder = std::function<core::Status(std::string_view body)>;

  Client(std::string baseURL, std::string apiKey, std::shared_ptr<const core::HttpClient> http)
      : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), http_(std::move(http)) {}

  // One REST request. Outcomes: a transport failure ("syncthing <path>: <cause>"), 404
  // (ErrNotFound, body unread), 2xx (body decoded by `into` when given, else unread), any other
  // status ("syncthing <path>: status <n>: <first 512 bytes of the body, trimmed>"). A body that
  // cannot be encoded fails before sending: "syncthing <path>: encode body: <cause>".
  core::Status send(const core::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                    const std::optional<core::OrderedJson>& body, const Decoder& into) const;

  core::Status ensurePeer(const core::Context& ctx, const std::string& peerID) const;
  core::Status ensureFolder(const core::Context& ctx, const std::string& ownID, const CrossDeviceConfig& c) const;
  core::Status ensureIgnores(const core::Context& ctx, const std::string& folderID) const;

  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<const core::HttpClient> http_;
};

// Brings Syncthing in line with one backup, in this order, stopping at the first failure: checks
// that folder, peer and path are given ("incomplete cross-device config (folder=.. peer=..
// path=..)") and that the role is "source" or "target" ("unknown role ..."), both before any
// request; reads the own device ID ("read own device id: ..."); adds the peer device unless
// Syncthing knows it; creates or rewrites the folder (send-only for "source", receive-only
// otherwise; shared with the own device and the peer; paused when disabled) unless it matches
// already; writes the fixed ignore patterns unless they are there. In line already: four reads,
// no write.
core::Status Reconcile(const core::Context& ctx, const Client& c, const CrossDeviceConfig& cfg);

// Deletes the Syncthing folder; one Syncthing does not know counts as deleted. The peer device
// and the ignore patterns stay. Error: "remove folder <id>: ...".
core::Status RemoveFolder(const core::Context& ctx, const Client& c, std::string_view folderID);

// Makes `relayURL` Syncthing's only listen address. An empty URL does nothing, without a request.
// Error: "read options: ..." (404 included), or the write's error.
core::Status EnsureListenAddresses(const core::Context& ctx, const Client& c, std::string_view relayURL);

}  // namespace syncthing
