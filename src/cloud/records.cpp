/*
 * Converts the cloud records (users, organisations, servers, backups) to ordered JSON with fixed
 * key names, and reads them back from JSON through one ObjectReader chain per record. Each Decode
 * names the same keys its ToJSON writes, so a record written here can be read back here. A server
 * nests its organisation under "org", and the organisation is encoded by its own ToJSON overload.
 * The list overloads share one template that encodes item by item. The refresh answer is only
 * decoded, never written.
 */
#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"

namespace cloud {

core::OrderedJson ToJSON(const User& u) {
  core::OrderedJson j;
  j["id"] = u.ID;
  j["email"] = u.Email;
  j["name"] = u.Name;
  // The key is left out for an empty avatar, so such a user encodes to three keys; Decode still
  // names "avatar_url" for when it is present.
  if (!u.Avatar.empty()) j["avatar_url"] = u.Avatar;
  return j;
}

core::OrderedJson ToJSON(const Org& o) {
  core::OrderedJson j;
  j["id"] = o.ID;
  j["name"] = o.Name;
  j["slug"] = o.Slug;
  j["role"] = o.Role;
  return j;
}

core::OrderedJson ToJSON(const Server& s) {
  core::OrderedJson j;
  j["device_id"] = s.DeviceID;
  j["name"] = s.Name;
  j["status"] = s.Status;
  j["role"] = s.Role;
  j["folder_path"] = s.FolderPath;
  // The organisation becomes a nested object with its own four keys rather than flattened fields.
  j["org"] = ToJSON(s.Org);
  return j;
}

core::OrderedJson ToJSON(const Backup& b) {
  core::OrderedJson j;
  j["id"] = b.ID;
  j["is_enabled"] = b.IsEnabled;
  j["source_path"] = b.SourcePath;
  j["role"] = b.Role;
  j["peer_device_id"] = b.PeerDeviceID;
  j["syncthing_folder_id"] = b.SyncthingFolderID;
  j["server_device_id"] = b.ServerDeviceID;
  j["server_name"] = b.ServerName;
  return j;
}

namespace {

// ToJSON(item) picks the per-record overload above, so T must be a type that has one.
template <typename T>
core::OrderedJson listJSON(const std::vector<T>& list) {
  // An empty list is written as [], never null: the web UI iterates it as it stands.
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : list) out.push_back(ToJSON(item));
  return out;
}

}  // namespace

// Only server and backup lists have list encoders.
core::OrderedJson ToJSON(const std::vector<Server>& list) { return listJSON(list); }
core::OrderedJson ToJSON(const std::vector<Backup>& list) { return listJSON(list); }

// Each Field names the key that the matching ToJSON writes; the chain's Status comes from Done.
core::Status Decode(const core::Json& j, User& out) {
  return core::ObjectReader(j)
      .Field("id", out.ID)
      .Field("email", out.Email)
      .Field("name", out.Name)
      .Field("avatar_url", out.Avatar)
      .Done();
}

core::Status Decode(const core::Json& j, Org& out) {
  return core::ObjectReader(j)
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("slug", out.Slug)
      .Field("role", out.Role)
      .Done();
}

core::Status Decode(const core::Json& j, Server& out) {
  return core::ObjectReader(j)
      .Field("device_id", out.DeviceID)
      .Field("name", out.Name)
      .Field("status", out.Status)
      .Field("role", out.Role)
      .Field("folder_path", out.FolderPath)
      .Field("org", out.Org)
      .Done();
}

core::Status Decode(const core::Json& j, Backup& out) {
  return core::ObjectReader(j)
      .Field("id", out.ID)
      .Field("is_enabled", out.IsEnabled)
      .Field("source_path", out.SourcePath)
      .Field("role", out.Role)
      .Field("peer_device_id", out.PeerDeviceID)
      .Field("syncthing_folder_id", out.SyncthingFolderID)
      .Field("server_device_id", out.ServerDeviceID)
      .Field("server_name", out.ServerName)
      .Done();
}

// The three keys of the refresh-token exchange answer; the session code keeps its stored refresh
// token and expiry when either string comes back empty.
core::Status Decode(const core::Json& j, refreshResponse& out) {
  return core::ObjectReader(j)
      .Field("access_token", out.AccessToken)
      .Field("refresh_token", out.RefreshToken)
      .Field("expires_at", out.ExpiresAt)
      .Done();
}

}  // namespace cloud
