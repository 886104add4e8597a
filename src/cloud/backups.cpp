// The console operations of machine registration and WAN backups.
#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"
#include "core/http_client.h"

namespace cloud {
namespace {

// Envelope of the backups list answer. Only its "backups" array is read, and the test shows that a
// null or absent array decodes to an empty list instead of failing.
struct backupsResponse {
  std::vector<Backup> Backups;
};

core::Status Decode(const core::Json& j, backupsResponse& out) {
  return core::ObjectReader(j).Field("backups", out.Backups).Done();
}

// Envelope of the registration answer. A body without "machine_id" decodes, leaving the field
// empty, which RegisterMachine then rejects.
struct registerMachineResponse {
  std::string MachineID;
};

core::Status Decode(const core::Json& j, registerMachineResponse& out) {
  return core::ObjectReader(j).Field("machine_id", out.MachineID).Done();
}

}  // namespace

core::Result<std::vector<Backup>> FetchBackups(const core::Context& ctx, std::string_view base,
                                               std::string_view token, std::string_view machineID) {
  backupsResponse envelope;
  // The machine id is query-escaped, so a reserved character cannot start another parameter. For
  // example, "m&1 2/?" is sent as "machine_id=m%261+2%2F%3F".
  std::string url = trimBase(base) + "/api/client/backups?machine_id=" + core::QueryEscape(machineID);
  // getJSON turns 401 and 403 into ErrAccessRejected and any other status than 200 into the body's
  // message. A body that does not decode becomes an "invalid response" error.
  if (auto s = getJSON(ctx, url, token, Into(envelope)); !s) return core::Fail(s.error());
  return std::move(envelope.Backups);
}

core::Result<Backup> CreateBackup(const core::Context& ctx, std::string_view base, std::string_view token,
                                  std::string_view serverDeviceID, std::string_view machineID,
                                  std::string_view sourcePath, std::string_view destinationPath, bool enabled) {
  // OrderedJson keeps insertion order, so the body goes out with its keys in exactly the order
  // assigned below. The test compares that text byte for byte.
  core::OrderedJson body;
  body["server_device_id"] = serverDeviceID;
  body["machine_id"] = machineID;
  body["source_path"] = sourcePath;
  body["destination_path"] = destinationPath;
  body["is_enabled"] = enabled;
  Backup created;
  // createJSON sends this POST only once. If the connection drops before the answer, the caller
  // gets an error even though the backup may exist, so retrying blindly can create a second one.
  if (auto s = createJSON(ctx, trimBase(base) + "/api/client/backups", token, body, Into(created)); !s)
    return core::Fail(s.error());
  return created;
}

core::Status DeleteBackup(const core::Context& ctx, std::string_view base, std::string_view token,
                          std::string_view backupID) {
  // There is no body and no decoder, so any 2xx answer, such as a 204 with an empty body,
  // succeeds. PathEscape keeps the id in one path segment: "a/b c" becomes "a%2Fb%20c".
  return sendJSON(ctx, "DELETE", trimBase(base) + "/api/client/backups/" + core::PathEscape(backupID), token,
                  nullptr, nullptr);
}

core::Result<std::string> RegisterMachine(const core::Context& ctx, std::string_view base, std::string_view token,
                                          std::string_view orgID, std::string_view fingerprint,
                                          std::string_view name, std::string_view platform,
                                          std::string_view installerVersion, std::string_view syncthingDeviceID) {
  core::OrderedJson body;
  body["org_id"] = orgID;
  body["fingerprint"] = fingerprint;
  body["name"] = name;
  body["platform"] = platform;
  // Empty optional values are left out of the body instead of being sent as "". With an empty
  // device id the body ends at "installer_version".
  if (!installerVersion.empty()) body["installer_version"] = installerVersion;
  if (!syncthingDeviceID.empty()) body["syncthing_device_id"] = syncthingDeviceID;
  registerMachineResponse answer;
  if (auto s = createJSON(ctx, trimBase(base) + "/api/client/machines/register", token, body, Into(answer)); !s)
    return core::Fail(s.error());
  // A success answer without a machine id still fails here, because callers need the id for every
  // later call.
  if (answer.MachineID.empty()) return core::Fail("Corvane returned no machine id");
  return answer.MachineID;
}

core::Status ReportSyncthingDeviceID(const core::Context& ctx, std::string_view base, std::string_view token,
                                     std::string_view machineID, std::string_view syncthingDeviceID) {
  core::OrderedJson body;
  body["syncthing_device_id"] = syncthingDeviceID;
  // This goes through postJSON rather than createJSON, so unlike registration it may be sent a
  // second time after a dropped kept-alive connection.
  return postJSON(ctx, trimBase(base) + "/api/client/machines/" + core::PathEscape(machineID) + "/syncthing-device-id",
                  token, &body, nullptr);
}

}  // namespace cloud
