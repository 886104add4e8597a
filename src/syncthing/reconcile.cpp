/*
 * Carries out the ensure operations over Client::send: each step GETs Syncthing's current record,
 * takes ErrNotFound as "absent" where that is allowed, compares with the wanted record and writes
 * only on a difference, logging one info line per write. Reconcile validates the config, then runs
 * own ID, peer, folder and ignores in that order, because the folder record is built from the own
 * device ID; the first failure ends it. Read errors get a step prefix, while write errors come
 * back as send reports them.
 */
#include "core/log.h"
#include "syncthing/client.h"
#include "syncthing/records.h"

namespace syncthing {

namespace {

// IDs are path-escaped, e.g. "f 1" becomes "f%201", and the same path serves the read and the
// write.
std::string devicePath(std::string_view deviceID) { return "/rest/config/devices/" + core::PathEscape(deviceID); }
std::string folderPath(std::string_view folderID) { return "/rest/config/folders/" + core::PathEscape(folderID); }

}  // namespace

core::Status Reconcile(const core::Context& ctx, const Client& c, const CrossDeviceConfig& cfg) {
  if (cfg.FolderID.empty() || cfg.PeerDeviceID.empty() || cfg.Path.empty()) {
    return core::Fail(core::Errorf("incomplete cross-device config (folder={} peer={} path={})", core::Quote(cfg.FolderID),
                                   core::Quote(cfg.PeerDeviceID), core::Quote(cfg.Path)));
  }
  if (cfg.Role != "source" && cfg.Role != "target") return core::Fail(core::Errorf("unknown role {}", core::Quote(cfg.Role)));

  // The own ID is read on every call; an empty myID is not rejected here.
  auto own = c.DeviceID(ctx);
  // Wrapf keeps the cause, so a 404 here is still ErrNotFound to the caller.
  if (!own) return core::Fail(core::Wrapf(own.error(), "read own device id: {}", own.error()));
  if (auto s = c.ensurePeer(ctx, cfg.PeerDeviceID); !s) return s;
  if (auto s = c.ensureFolder(ctx, *own, cfg); !s) return s;
  return c.ensureIgnores(ctx, cfg.FolderID);
}

core::Status Client::ensurePeer(const core::Context& ctx, const std::string& peerID) const {
  const std::string path = devicePath(peerID);
  deviceConfig current;
  auto s = send(ctx, "GET", path, {}, std::nullopt, DecodeInto(current));
  // A 404 falls through to the write; any other read failure stops.
  if (!s && !core::Is(s.error(), ErrNotFound)) return core::Fail(core::Wrapf(s.error(), "read peer device: {}", s.error()));
  // A device Syncthing knows is never changed, whatever its name and addresses.
  if (s && !current.DeviceID.empty()) return {};

  // Reached on 404 or on a record without deviceID.
  core::Logf("info: syncthing: adding backup peer {}", peerID);
  return send(ctx, "PUT", path, {}, Encode(deviceConfig{peerID, std::string(kPeerName), {"dynamic"}}), nullptr);
}

core::Status Client::ensureFolder(const core::Context& ctx, const std::string& ownID, const CrossDeviceConfig& c) const {
  // Built before the read, so creation and update write the same record.
  const folderConfig wanted = WantedFolder(ownID, c);
  const std::string path = folderPath(c.FolderID);
  folderConfig current;
  auto s = send(ctx, "GET", path, {}, std::nullopt, DecodeInto(current));
  if (!s) {
    if (!core::Is(s.error(), ErrNotFound)) return core::Fail(core::Wrapf(s.error(), "read folder: {}", s.error()));
    core::Logf("info: syncthing: creating folder {} ({}) at {}", c.FolderID, wanted.Type, c.Path);
  } else {
    // Which differences count is decided by folderMatches; the live test shows label or rescan
    // changes left alone.
    if (folderMatches(current, wanted)) return {};
    core::Logf("info: syncthing: updating folder {}", c.FolderID);
  }
  // One PUT serves both creation and update; an encoding failure is reported before anything is
  // sent.
  return send(ctx, "PUT", path, {}, Encode(wanted), nullptr);
}

core::Status Client::ensureIgnores(const core::Context& ctx, const std::string& folderID) const {
  // The same folder query is used for the read and the write.
  const Query query{{"folder", folderID}};
  ignoreConfig current;
  auto s = send(ctx, "GET", "/rest/db/ignores", query, std::nullopt, DecodeInto(current));
  if (!s) {
    if (!core::Is(s.error(), ErrNotFound)) return core::Fail(core::Wrapf(s.error(), "read ignores: {}", s.error()));
    // A 404 counts as no patterns, so the fixed list is written.
    current.Ignore.clear();  // none yet
  }
  const std::vector<std::string> fixed(kIgnorePatterns.begin(), kIgnorePatterns.end());
  // A reordered, extended or empty list leads to a write.
  if (equalStrings(current.Ignore, fixed)) return {};

  // The fixed list replaces whatever was there.
  core::Logf("info: syncthing: writing ignore patterns for folder {}", folderID);
  return send(ctx, "POST", "/rest/db/ignores", query, Encode(ignoreConfig{fixed}), nullptr);
}

core::Status RemoveFolder(const core::Context& ctx, const Client& c, std::string_view folderID) {
  auto s = c.send(ctx, "DELETE", folderPath(folderID), {}, std::nullopt, nullptr);
  if (!s && !core::Is(s.error(), ErrNotFound)) {
    return core::Fail(core::Wrapf(s.error(), "remove folder {}: {}", folderID, s.error()));
  }
  // Logged also when Syncthing had no such folder.
  core::Logf("info: syncthing: removed folder {}", folderID);
  return {};
}

core::Status EnsureListenAddresses(const core::Context& ctx, const Client& c, std::string_view relayURL) {
  if (relayURL.empty()) return {};
  optionsConfig current;
  // No 404 tolerance here: the options must be readable.
  if (auto s = c.send(ctx, "GET", "/rest/config/options", {}, std::nullopt, DecodeInto(current)); !s) {
    return core::Fail(core::Wrapf(s.error(), "read options: {}", s.error()));
  }
  // Only a one-entry list holding exactly relayURL matches; e.g. [default, relay] is replaced by
  // [relay].
  if (current.ListenAddresses.size() == 1 && current.ListenAddresses.front() == relayURL) return {};

  core::Logf("info: syncthing: setting self-hosted relay as the only listenAddress");
  return c.send(ctx, "PATCH", "/rest/config/options", {},
                Encode(optionsConfig{{std::string(relayURL)}}), nullptr);
}

}  // namespace syncthing
