// Config is the program's settings and signed-in account, kept in .client.yaml in the install
// directory and shared by reference for the life of the process. Its reader/writer lock guards
// every field: code that touches fields holds RLock or Lock (or a std::shared_lock or
// std::unique_lock on the Config) meanwhile, and calls the member operations, which lock for
// themselves, only with the lock released.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace config {

inline constexpr std::string_view kConfigFileName = ".client.yaml";
inline constexpr int kDefaultPort = 9002;
// The public cloud console, used whenever backend_url is empty.
inline constexpr std::string_view kDefaultBackendURL = "https://console.corvane.com";

// The signed-in user and the console tokens; all empty when nobody is signed in.
struct Account {
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;

  bool operator==(const Account&) const = default;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  // The standard names, so that std::unique_lock and std::shared_lock can hold a Config.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() const { RLock(); }
  void unlock_shared() const { RUnlock(); }

  // Rewrites .client.yaml in AppDir with every field. Holds the write lock throughout, so two
  // saves never interleave and readers wait for the write.
  core::Status Save();

  // BackendURL as written, or kDefaultBackendURL when it is empty.
  std::string ResolvedBackendURL() const;

  // True when both the user id and the access token are present.
  bool IsSignedIn() const;

  // Makes and saves a random fingerprint (a version 4 UUID) unless there is one already.
  core::Status EnsureMachineFingerprint();

  // Records the machine id the console gave this computer in an organisation, and saves when
  // it differs from the one stored.
  core::Status SetMachineID(std::string_view orgID, std::string_view machineID);

  // A consistent copy of the account fields, taken under the read lock.
  config::Account CurrentAccount() const;

  // A copy of one field taken under the read lock: cfg.Get(&Config::InstallerVersion).
  template <typename T>
  T Get(T Config::*field) const {
    std::shared_lock lk(mu_);
    return this->*field;
  }

  config::Account Account;
  std::string JWTSecret;
  int Port = 0;
  std::string BackendURL;
  std::string InstallerVersion;
  std::string MachineFingerprint;
  std::map<std::string, std::string> MachineIDs;
  std::string SyncthingDeviceID;
  std::string SyncthingRelayURL;
  // The copy tool's --bwlimit for every LAN copy, in its syntax; empty for none.
  std::string LANBandwidthLimit;
  // The install directory; never written to the file. Set by Load before the Config is shared
  // and never changed after, so it is read without the lock.
  std::string AppDir;

 private:
  mutable std::shared_mutex mu_;
};

// Reads .client.yaml in `appDir`. A missing or unreadable file, text that does not decode into
// the settings, or a missing jwt_secret is an error; the file itself is never changed here.
core::Result<std::shared_ptr<Config>> Load(const std::string& appDir);

}  // namespace config
