// The REST client of the cloud console: one function per console operation, the records they
// carry and the two errors callers tell apart by identity. The functions keep no state of their
// own and never touch Config; they share one HTTP client, so any number of threads may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud {

// An authenticated call was answered 401 or 403: "cloud rejected the access token".
extern const core::Error ErrAccessRejected;
// There is no usable session (the refresh exchange was answered 401): "session has ended".
extern const core::Error ErrSessionEnded;

// The overall time-out of every console request: connecting, sending, waiting, reading.
inline constexpr std::chrono::seconds kRequestTimeout{20};

// The platform name this build gives the console when it registers the computer.
inline constexpr std::string_view kPlatform = "linux";

// Replaces the shared client by one with another overall time-out (tests use a short one).
// Requests already under way finish on the client they started with.
void SetRequestTimeout(std::chrono::milliseconds timeout);

// ---- Records ----

// The signed-in person's profile.
struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Avatar;  // "avatar_url"; left out of the JSON when empty

  bool operator==(const User&) const = default;
};

// An organisation and the user's role in it.
struct Org {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Role;

  bool operator==(const Org&) const = default;
};

// A backup server the console lists for the user (not a server found on the LAN).
struct Server {
  std::string DeviceID;
  std::string Name;
  std::string Status;
  std::string Role;
  std::string FolderPath;
  cloud::Org Org;

  bool operator==(const Server&) const = default;
};

// One WAN backup as the console keeps it.
struct Backup {
  std::string ID;
  bool IsEnabled = false;
  std::string SourcePath;
  std::string Role;
  std::string PeerDeviceID;
  std::string SyncthingFolderID;
  std::string ServerDeviceID;
  std::string ServerName;

  bool operator==(const Backup&) const = default;
};

// JSON forms: fields in declaration order under their console keys.
core::OrderedJson ToJSON(const User& u);
core::OrderedJson ToJSON(const Org& o);
core::OrderedJson ToJSON(const Server& s);
core::OrderedJson ToJSON(const Backup& b);
core::OrderedJson ToJSON(const std::vector<Server>& list);  // [] when empty
core::OrderedJson ToJSON(const std::vector<Backup>& list);  // [] when empty

// Decoders: unknown keys are ignored, missing keys leave the field empty, a wrong type fails.
core::Status Decode(const core::Json& j, User& out);
core::Status Decode(const core::Json& j, Org& out);
core::Status Decode(const core::Json& j, Server& out);
core::Status Decode(const core::Json& j, Backup& out);

// ---- Console operations ----
// `base` is the console's base address (trailing "/" ignored); `token` the user's access token.

// The console's browser sign-in page that returns the browser to `redirect`. No request is made.
std::string SignInURL(std::string_view base, std::string_view redirect);

core::Result<User> FetchUser(const core::Context& ctx, std::string_view base, std::string_view token);
core::Result<std::vector<Server>> FetchServers(const core::Context& ctx, std::string_view base,
                                               std::string_view token);
core::Result<std::vector<Backup>> FetchBackups(const core::Context& ctx, std::string_view base,
                                               std::string_view token, std::string_view machineID);
core::Result<Backup> CreateBackup(const core::Context& ctx, std::string_view base, std::string_view token,
                                  std::string_view serverDeviceID, std::string_view machineID,
                                  std::string_view sourcePath, std::string_view destinationPath, bool enabled);
core::Status DeleteBackup(const core::Context& ctx, std::string_view base, std::string_view token,
                          std::string_view backupID);
// Returns the machine id the console gave this computer in the organisation.
core::Result<std::string> RegisterMachine(const core::Context& ctx, std::string_view base, std::string_view token,
                                          std::string_view orgID, std::string_view fingerprint,
                                          std::string_view name, std::string_view platform,
                                          std::string_view installerVersion, std::string_view syncthingDeviceID);
core::Status ReportSyncthingDeviceID(const core::Context& ctx, std::string_view base, std::string_view token,
                                     std::string_view machineID, std::string_view syncthingDeviceID);

// A console read whose full address the caller builds: GET with the Bearer token. Only a 200
// succeeds, with its body as sent; 401 and 403 are ErrAccessRejected.
core::Result<std::string> GetAuthed(const core::Context& ctx, const std::string& url, std::string_view token);

}  // namespace cloud
