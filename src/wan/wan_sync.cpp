/*
 * Keeps the local Syncthing in step with the WAN backups the console lists for this computer's
 * machine registrations. A thread begun by Start runs tick once per pass, then waits PassWait
 * after a pass that went through and RetryWait after one that stopped early, unless Poke or Stop
 * ends the wait sooner. A pass renews the token, reads and reports the Syncthing device ID, and
 * fetches every machine's backups. reconcile then tears down recorded folders that are no longer
 * listed and configures new or changed backups. recorded_ is loaded from the folders file at
 * construction and rewritten on each change; applied_ lives only in memory.
 */
#include "wan/wan_sync.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <shared_mutex>

#include "cloud/session.h"
#include "config/atomic.h"
#include "config/connected_servers.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/hostname.h"
#include "platform/localpath.h"
#include "wan/syncthing_config.h"
#include "core/paths.h"

namespace wan {

namespace {

std::filesystem::path wanFoldersPath(const std::string& appDir) {
  return std::filesystem::path(appDir) / kWANFoldersFile;
}

// The record of an earlier run; empty when there is none or it cannot be read.
std::map<std::string, std::string> loadWANFolders(const std::string& appDir) {
  std::map<std::string, std::string> out;
  auto text = config::ReadFile(wanFoldersPath(appDir));
  if (!text) {
    // A missing file is the normal first run and is not logged; any other read error is logged.
    // Both give an empty record.
    if (!core::Is(text.error(), config::ErrNotExist))
      core::Logf("warn: wan sync: read {}: {}", kWANFoldersFile, text.error());
    return out;
  }
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) {
    core::Logf("warn: wan sync: {} does not hold a JSON object; ignored", kWANFoldersFile);
    return out;
  }
  // Each entry is checked on its own: a non-string value, or an invalid ID on either side, drops
  // only that entry.
  for (const auto& item : j->items()) {
    if (item.value().is_string() && ValidConsoleID(item.key()) && ValidConsoleID(item.value().get<std::string>()))
      out.emplace(item.key(), item.value().get<std::string>());
  }
  return out;
}

}  // namespace

bool ValidConsoleID(std::string_view id) { return config::ValidDeviceID(id); }

bool HasParentElement(std::string_view path) {
  std::size_t start = 0;
  // The scan runs to one past the end so that the last element is checked too. For example, in
  // "C:\a\.." the element ".." ends at the size and gives true. "a/b..c" has no such element and
  // gives false, as does the empty path.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool UsableLocalPath(std::string_view path) {
  return platform::localpath::IsAbs(path) && !core::paths::HasControlChar(path) && !HasParentElement(path);
}

WANSync::WANSync(std::shared_ptr<config::Config> cfg, WANSyncOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), ctx_(core::Context::Background().WithCancel()) {
  appDir_ = cfg_->AppDir;
  recorded_ = loadWANFolders(appDir_);
}

WANSync::~WANSync() { Stop(); }

void WANSync::Start() {
  loop_ = std::jthread([this](std::stop_token stop) { pollLoop(std::move(stop)); });
}

void WANSync::Stop() {
  // Cancelling ctx_ first ends the requests of a pass under way, so the join does not wait out
  // their timeouts. A second Stop finds the thread no longer joinable.
  ctx_.Cancel();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void WANSync::Poke() {
  {
    std::lock_guard lk(pokeMu_);
    poked_ = true;
  }
  pokeCv_.notify_one();
}

void WANSync::pollLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool wentThrough = tick();
    if (opts_.AfterPass) opts_.AfterPass(wentThrough);
    std::unique_lock lk(pokeMu_);
    // A wake-up signal ends the wait and is taken out of the queue; a stop ends the loop.
    pokeCv_.wait_for(lk, stop, wentThrough ? opts_.PassWait : opts_.RetryWait, [this] { return poked_; });
    poked_ = false;
  }
}

bool WANSync::tick() {
  // false picks RetryWait and true picks PassWait. false comes from these two checks, from a
  // failed token or device ID, and from any failed backup list.
  if (!cfg_->IsSignedIn()) return false;
  if (cfg_->Get(&config::Config::MachineFingerprint).empty()) return false;
  const std::string base = cfg_->ResolvedBackendURL();
  // Session renewal logs what it has to; a failed pass says nothing more.
  auto token = cloud::FreshAccessToken(ctx_.WithTimeout(kLoopRequestTimeout), *cfg_);
  if (!token) return false;
  auto deviceID = syncthingDeviceID(ctx_);
  if (!deviceID) return false;
  // A failed report does not end the pass. The stored device ID stays as it was, so the next pass
  // reports again.
  if (auto s = ensureDeviceIDReported(*token, base, *deviceID); !s) {
    core::Logf("warn: wan sync: report syncthing device id: {}", s.error());
  }

  const auto machines = registeredMachineIDs();
  // With no machine registrations reconcile is not run, so recorded folders stay as they are.
  if (machines.empty()) return true;
  std::map<std::string, cloud::Backup> wanted;
  for (const auto& machine : machines) {
    auto backups = cloud::FetchBackups(ctx_.WithTimeout(kLoopRequestTimeout), base, *token, machine);
    if (!backups) {
      // Nothing is reconciled on a partial list, so nothing is torn down by mistake.
      core::Logf("warn: wan sync: fetch backups for machine {}: {}", machine, backups.error());
      return false;
    }
    for (auto& b : *backups) {
      // An entry that cannot be told apart from the others is of no use, and is no reason to
      // drop the ones that can.
      if (!ValidConsoleID(b.ID)) {
        core::Logf("warn: wan sync: machine {} lists a backup with an unusable id {}; ignored", machine,
                   core::Quote(core::PeerText(b.ID)));
        continue;
      }
      // The ID is copied out first, because otherwise both arguments would refer into b while b is
      // moved into the map. A backup ID listed by two machines keeps the later machine's entry.
      std::string id = b.ID;
      wanted.insert_or_assign(std::move(id), std::move(b));
    }
  }
  reconcile(wanted);
  return true;
}

void WANSync::reconcile(const std::map<std::string, cloud::Backup>& wanted) {
  auto client = syncthingClient();
  // Without an API key no Syncthing request can be made, so neither teardown nor configuration
  // happens this pass.
  if (!client) return;
  // mu_ is held through the whole reconcile, Syncthing requests included.
  std::lock_guard lk(mu_);

  // Every folder ever given to Syncthing, not only this run's: the record outlives a restart.
  bool removed = false;
  for (auto it = recorded_.begin(); it != recorded_.end();) {
    const auto& [id, folderID] = *it;
    if (wanted.contains(id)) {
      ++it;
      continue;
    }
    core::Logf("info: wan sync: backup {} removed, tearing down folder", id);
    // A failed removal is logged, and the record is dropped all the same, so that folder is not
    // asked for again.
    if (auto s = syncthing::RemoveFolder(ctx_.WithTimeout(kLoopRequestTimeout), *client, folderID); !s) {
      core::Logf("warn: wan sync: remove folder for backup {}: {}", id, s.error());
    }
    applied_.erase(id);
    it = recorded_.erase(it);
    removed = true;
  }
  if (removed) saveRecorded();

  for (const auto& [id, b] : wanted) {
    // sameBackup compares only the fields that go into the Syncthing config, so a change in any
    // other field does not configure the backup again.
    if (auto it = applied_.find(id); it != applied_.end() && sameBackup(it->second, b)) continue;
    // Such a backup is neither recorded nor applied, so it is logged again every pass until the
    // console fills in both IDs.
    if (b.SyncthingFolderID.empty() || b.PeerDeviceID.empty()) {
      core::Logf("info: wan sync: backup {} not ready to pair yet (no peer/folder id)", id);
      continue;
    }
    core::Status s = pairable(b);
    if (s) {
      syncthing::CrossDeviceConfig c{.FolderID = b.SyncthingFolderID,
                                     .Path = b.SourcePath,
                                     .PeerDeviceID = b.PeerDeviceID,
                                     .Role = "source",
                                     .Enabled = b.IsEnabled};
      // Recorded first: a crash in between leaves a record of a folder that may not exist,
      // which a removal takes in its stride, never a folder without a record.
      if (auto r = recorded_.find(id); r == recorded_.end() || r->second != b.SyncthingFolderID) {
        recorded_.insert_or_assign(id, b.SyncthingFolderID);
        saveRecorded();
      }
      s = syncthing::Reconcile(ctx_.WithTimeout(kLoopRequestTimeout), *client, c);
    }
    // A failure leaves the backup out of applied_, so the next pass tries again; the record
    // written before the request stays.
    if (!s) {
      core::Logf("warn: wan sync: reconcile backup {}: {}", id, s.error());
      continue;
    }
    core::Logf("info: wan sync: backup {} configured ({} -> {})", id, b.SourcePath, core::PeerText(b.ServerName));
    applied_.insert_or_assign(id, b);
  }
}

core::Status WANSync::pairable(const cloud::Backup& b) const {
  if (!config::ValidDeviceID(b.PeerDeviceID))
    return core::Fail(core::Errorf("unusable peer device id {}", core::Quote(core::PeerText(b.PeerDeviceID))));
  if (!ValidConsoleID(b.SyncthingFolderID))
    return core::Fail(core::Errorf("unusable folder id {}", core::Quote(core::PeerText(b.SyncthingFolderID))));
  if (!UsableLocalPath(b.SourcePath))
    return core::Fail(core::Errorf("unusable source path {}", core::Quote(core::PeerText(b.SourcePath))));
  // Two backups on one folder would overwrite each other's settings, and removing either would
  // tear down the other's folder: the first configured keeps it.
  for (const auto& [otherID, otherFolder] : recorded_) {
    // The check runs against recorded_, earlier runs included. For example, if backups A and B
    // both name folder F, A is recorded first and keeps F, and B gets this error on every pass.
    if (otherID != b.ID && otherFolder == b.SyncthingFolderID)
      return core::Fail(core::Errorf("folder {} already belongs to backup {}", b.SyncthingFolderID, otherID));
  }
  return {};
}

void WANSync::saveRecorded() const {
  core::Json j = core::Json::object();
  for (const auto& [backup, folder] : recorded_) j[backup] = folder;
  if (auto s = config::writeFileAtomic(wanFoldersPath(appDir_), core::EncodeJSON(j, 2), config::kPrivateFileMode); !s)
    core::Logf("warn: wan sync: record {}: {}", kWANFoldersFile, s.error());
}

bool WANSync::sameBackup(const cloud::Backup& a, const cloud::Backup& b) {
  return a.ID == b.ID && a.IsEnabled == b.IsEnabled && a.SourcePath == b.SourcePath &&
         a.PeerDeviceID == b.PeerDeviceID && a.SyncthingFolderID == b.SyncthingFolderID;
}

std::optional<syncthing::Client> WANSync::syncthingClient() const {
  std::string key = SyncthingAPIKey(appDir_);
  if (key.empty()) return std::nullopt;
  return syncthing::Client::New(opts_.SyncthingURL, std::move(key));
}

std::optional<std::string> WANSync::syncthingDeviceID(const core::Context& parent) const {
  auto client = syncthingClient();
  if (!client) return std::nullopt;
  auto id = client->DeviceID(parent.WithTimeout(kDeviceIDTimeout));
  if (!id || !config::ValidDeviceID(*id)) return std::nullopt;
  return *id;
}

core::Status WANSync::ensureDeviceIDReported(const std::string& token, const std::string& base,
                                             const std::string& deviceID) {
  // The ID is sent only when it differs from the stored one. A failure for any machine returns
  // before the ID is stored, so the next pass tries every machine again.
  if (cfg_->Get(&config::Config::SyncthingDeviceID) == deviceID) return {};
  for (const auto& machine : registeredMachineIDs()) {
    if (auto s = cloud::ReportSyncthingDeviceID(ctx_.WithTimeout(kLoopRequestTimeout), base, token, machine, deviceID);
        !s)
      return s;
  }
  {
    // registeredMachineIDs has already released its shared lock, and this exclusive lock ends
    // before Save is called.
    std::unique_lock lk(*cfg_);
    cfg_->SyncthingDeviceID = deviceID;
  }
  return cfg_->Save();
}

std::vector<std::string> WANSync::registeredMachineIDs() const {
  std::shared_lock lk(*cfg_);
  std::vector<std::string> ids;
  for (const auto& [org, machine] : cfg_->MachineIDs) {
    // Organisations whose stored machine ID is empty are skipped.
    if (!machine.empty()) ids.push_back(machine);
  }
  return ids;
}

std::string WANSync::machineIDForOrg(std::string_view orgID) const {
  std::shared_lock lk(*cfg_);
  auto it = cfg_->MachineIDs.find(std::string(orgID));
  return it == cfg_->MachineIDs.end() ? std::string() : it->second;
}

core::Result<std::vector<cloud::Backup>> WANSync::List(const core::Context& ctx, std::string_view token) {
  const std::string base = cfg_->ResolvedBackendURL();
  std::vector<cloud::Backup> all;
  for (const auto& machine : registeredMachineIDs()) {
    auto backups = cloud::FetchBackups(ctx, base, token, machine);
    // The first failed list discards the backups already fetched.
    if (!backups) return core::Fail(backups.error());
    std::ranges::move(*backups, std::back_inserter(all));
  }
  return all;
}

core::Result<std::string> WANSync::EnsureRegistered(const core::Context& ctx, std::string_view orgID) {
  // A stored ID is returned at once, with no console request.
  if (std::string known = machineIDForOrg(orgID); !known.empty()) return known;
  const std::string fingerprint = cfg_->Get(&config::Config::MachineFingerprint);
  const std::string installerVersion = cfg_->Get(&config::Config::InstallerVersion);
  const std::string base = cfg_->ResolvedBackendURL();
  auto token = cloud::FreshAccessToken(ctx, *cfg_);
  if (!token) return core::Fail(token.error());
  std::string name = opts_.HostName ? opts_.HostName() : platform::HostName();
  if (name.empty()) name = kFallbackMachineName;
  // When Syncthing cannot be read, the registration goes on with an empty device ID.
  const std::string deviceID = syncthingDeviceID(ctx).value_or("");

  auto machineID = cloud::RegisterMachine(ctx, base, *token, orgID, fingerprint, name, cloud::kPlatform,
                                          installerVersion, deviceID);
  if (!machineID) return core::Fail(machineID.error());
  // It is stored in the configuration and put into every later console request of the loop.
  if (!ValidConsoleID(*machineID)) return core::Fail("Corvane returned an unusable machine id");
  // A failure to store the ID is only logged; the ID is still returned.
  if (auto s = cfg_->SetMachineID(orgID, *machineID); !s) {
    core::Logf("warn: wan sync: cache machine id for org {}: {}", orgID, s.error());
  }
  return *machineID;
}

std::unique_ptr<WANSync> NewWANSync(std::shared_ptr<config::Config> cfg) {
  return std::make_unique<WANSync>(std::move(cfg));
}

}  // namespace wan
