/*
 * Asks the update server whether a newer client build exists, and checks the answer before
 * anything acts on it. Check sends one GET carrying the platform and the installed version. It
 * treats any status other than 200 as ErrCheckStatus and any body that does not decode as
 * ErrCheckAnswer, and passes transport errors through unwrapped. OfferedBuild picks the client
 * build's address out of the decoded answer. ValidateOffer then requires a well-formed version and
 * an absolute http or https address for it.
 */
#include <cctype>
#include <cstdlib>

#include "upgrade/upgrade.h"

namespace upgrade {

const core::Error ErrCheckStatus = core::Error::Sentinel("update server returned an unexpected status");
const core::Error ErrCheckAnswer = core::Error::Sentinel("invalid response from update server");

namespace {

core::Error answerError(std::string_view reason) {
  return core::Wrapf(ErrCheckAnswer, "invalid response from update server: {}", reason);
}

// Dotted numbers, an optional leading "v", and an optional pre-release or build suffix.
bool isVersion(std::string_view v) {
  // Length is capped at 64 before the optional "v" is stripped. `digit` tracks whether the current
  // dotted part has a digit yet, so "1..2" stops at the second dot with `digit` false and is
  // rejected.
  if (v.size() > 64) return false;
  if (v.starts_with('v')) v.remove_prefix(1);
  bool digit = false;
  std::size_t i = 0;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && digit) {
      digit = false;
    } else {
      break;
    }
  }
  if (!digit) return false;
  if (i == v.size()) return true;
  // After the numeric part, only '-' or '+' may follow, and the suffix after it must not be empty.
  // "1.2-" fails here, while "2.10.0-rc.1+build.7" passes.
  if (v[i] != '-' && v[i] != '+') return false;
  std::string_view suffix = v.substr(i + 1);
  if (suffix.empty()) return false;
  for (char c : suffix) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

// An absolute http or https address with a host and nothing that is not printable ASCII.
bool isWebAddress(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t rest;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() == rest || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

}  // namespace

Settings SettingsFromEnvironment() {
  Settings s;
  if (const char* tool = std::getenv("CVB_UPGRADE_SERVICE_TOOL"); tool != nullptr && *tool != '\0') s.ServiceTool = tool;
  if (const char* stall = std::getenv("CVB_UPGRADE_STALL_SECONDS"); stall != nullptr) {
    char* end = nullptr;
    double secs = std::strtod(stall, &end);
    // The whole value must parse as a positive number of seconds. For example, "2.5" becomes 2500
    // ms, while "abc", "0" or "5s" leave the default.
    if (end != stall && *end == '\0' && secs > 0)
      s.StallTimeout = std::chrono::milliseconds(static_cast<long long>(secs * 1000));
  }
  return s;
}

core::Status Decode(const core::Json& j, CheckResponse& out) {
  // A null body decodes to an empty answer. An array or scalar is refused, with its JSON type
  // named in the message.
  if (!j.is_object() && !j.is_null())
    return core::Fail(core::Errorf("json: cannot decode {} into the check answer", core::JsonTypeName(j)));
  return core::ObjectReader(j)
      .Field("latest_version", out.LatestVersion)
      .Field("current_version", out.CurrentVersion)
      .Field("has_update", out.HasUpdate)
      .Field("binaries", out.Binaries)
      .Field("platform", out.Platform)
      .Field("client", out.Client)
      .Done();
}

core::OrderedJson ToJSON(const CheckResponse& r) {
  core::OrderedJson j;
  j["latest_version"] = r.LatestVersion;
  j["current_version"] = r.CurrentVersion;
  j["has_update"] = r.HasUpdate;
  j["binaries"] = core::OrderedJson::object();
  // binaries is always written, as {} when empty, while client is written only when non-empty.
  for (const auto& [k, v] : r.Binaries) j["binaries"][k] = v;
  j["platform"] = r.Platform;
  if (!r.Client.empty()) j["client"] = r.Client;
  return j;
}

core::Result<CheckResponse> Check(const core::Context& ctx, const core::HttpClient& http, const std::string& backendURL,
                                  const std::string& installedVersion) {
  std::string url = fmt::format("{}/api/installer/upgrade/check?platform={}&current_version={}&client=client",
                                backendURL, kPlatform, core::QueryEscape(installedVersion));
  auto r = http.Do(ctx, {"GET", url});
  if (!r) return core::Fail(r.error());
  if (r->Status != 200) return core::Fail(core::Wrapf(ErrCheckStatus, "update server returned HTTP {}", r->Status));
  CheckResponse out;
  if (auto s = core::DecodeJSON(r->Body, out); !s) return core::Fail(answerError(s.error().message()));
  return out;
}

std::string OfferedBuild(const CheckResponse& r) {
  if (!r.HasUpdate) return {};
  auto it = r.Binaries.find(std::string(kClientBinaryKey));
  return it == r.Binaries.end() ? std::string() : it->second;
}

core::Status ValidateOffer(const CheckResponse& r) {
  if (r.LatestVersion.empty()) return core::Fail(answerError("no latest_version for the offered build"));
  if (!isVersion(r.LatestVersion))
    return core::Fail(
        answerError(fmt::format("latest_version {} is not a version", core::Quote(r.LatestVersion.substr(0, 64)))));
  if (!isWebAddress(OfferedBuild(r)))
    return core::Fail(answerError(fmt::format("the address of {} is not an http or https address", kClientBinaryKey)));
  return {};
}

}  // namespace upgrade
