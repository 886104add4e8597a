#include "config/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "config/atomic.h"
#include "core/random.h"

namespace config {
namespace {

using core::Fail;
using core::Status;

// The account keys in file order, shared by the encoder and the decoder.
constexpr std::array<std::pair<std::string_view, std::string Account::*>, 6> kAccountKeys{{
    {"user_id", &Account::UserID},
    {"email", &Account::Email},
    {"name", &Account::Name},
    {"access_token", &Account::AccessToken},
    {"refresh_token", &Account::RefreshToken},
    {"expires_at", &Account::ExpiresAt},
}};

// The plain-text settings; `account`, `port` and `machine_ids` are decoded on their own.
constexpr std::array<std::pair<std::string_view, std::string Config::*>, 7> kTextKeys{{
    {"jwt_secret", &Config::JWTSecret},
    {"backend_url", &Config::BackendURL},
    {"installer_version", &Config::InstallerVersion},
    {"machine_fingerprint", &Config::MachineFingerprint},
    {"syncthing_device_id", &Config::SyncthingDeviceID},
    {"syncthing_relay_url", &Config::SyncthingRelayURL},
    {"lan_bandwidth_limit", &Config::LANBandwidthLimit},
}};

// ---- Writing ----

// Texts that YAML readers would take for a number, a boolean or null when written bare. The
// emitter already quotes texts that cannot be bare at all; these are quoted too so that any
// reader, not only ours, gets the text back.
bool readsAsNonText(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",   "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
      "on",  "On",   "ON",   "off",  "Off",  "OFF",  ".inf", ".Inf",  ".INF",  ".nan",
      ".NaN", ".NAN", "<<"};
  if (s.empty()) return true;
  std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (std::ranges::find(kWords, unsigned_part) != std::end(kWords)) return true;
  // Anything that starts like a number (1, .5, -2, 0x1F, 2026-01-01) is quoted, erring on the
  // side of quoting.
  if (!unsigned_part.empty() && unsigned_part[0] == '.') unsigned_part.remove_prefix(1);
  return !unsigned_part.empty() && unsigned_part[0] >= '0' && unsigned_part[0] <= '9';
}

// The emitter writes a carriage return bare, which a reader takes for a line break.
bool holdsControl(std::string_view s) {
  return std::ranges::any_of(s, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (readsAsNonText(s) || holdsControl(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emitTextEntry(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value;
  emitText(out, value);
}

void emitAccount(YAML::Emitter& out, const Account& a) {
  out << YAML::Key << "account" << YAML::Value;
  if (a == Account{}) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& [key, field] : kAccountKeys) {
    if (!(a.*field).empty()) emitTextEntry(out, key, a.*field);
  }
  out << YAML::EndMap;
}

// The file form: keys in a fixed order, empty values left out except `account` and `jwt_secret`.
core::Result<std::string> encodeConfig(const Config& c) {
  auto optional = [](YAML::Emitter& out, std::string_view key, const std::string& value) {
    if (!value.empty()) emitTextEntry(out, key, value);
  };
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::Block << YAML::BeginMap;
  emitAccount(out, c.Account);
  emitTextEntry(out, "jwt_secret", c.JWTSecret);
  if (c.Port != 0) out << YAML::Key << "port" << YAML::Value << c.Port;
  optional(out, "backend_url", c.BackendURL);
  optional(out, "installer_version", c.InstallerVersion);
  optional(out, "machine_fingerprint", c.MachineFingerprint);
  if (!c.MachineIDs.empty()) {
    out << YAML::Key << "machine_ids" << YAML::Value << YAML::BeginMap;
    for (const auto& [org, machine] : c.MachineIDs) {
      out << YAML::Key;
      emitText(out, org);
      out << YAML::Value;
      emitText(out, machine);
    }
    out << YAML::EndMap;
  }
  optional(out, "syncthing_device_id", c.SyncthingDeviceID);
  optional(out, "syncthing_relay_url", c.SyncthingRelayURL);
  optional(out, "lan_bandwidth_limit", c.LANBandwidthLimit);
  out << YAML::EndMap;
  if (!out.good()) return Fail(core::Errorf("yaml: {}", out.GetLastError()));
  return std::string(out.c_str(), out.size()) + "\n";
}

// ---- Reading ----

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "mapping";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Scalar: return "scalar";
    default: return "null";
  }
}

core::Error nodeError(const YAML::Node& n, std::string_view key, std::string_view problem) {
  return core::Errorf("yaml: line {}: {}: {}", n.Mark().line + 1, key, problem);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 for a stray continuation byte, an
// overlong form, a surrogate or a code point past U+10FFFF.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 4;
  if (n == 4) return 0;  // a continuation byte, or no lead byte of UTF-8
  std::uint32_t cp = n == 0 ? c : c & (0x3f >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n + 1;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0, n; i < s.size(); i += n) {
    if ((n = utf8SequenceAt(s, i)) == 0) return false;
  }
  return true;
}

// A scalar's text. The parser decodes the escapes \N and \_ (U+0085, U+00A0) to the bare bytes
// 0x85 and 0xA0 rather than to UTF-8; the file itself is checked to be UTF-8 and every other way
// into a value keeps it so, so a byte that breaks UTF-8 here is one of those two.
std::string scalarText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (validUTF8(s)) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8SequenceAt(s, i);
    if (len == 0) {
      out += '\xc2';
      len = 1;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

Status decodeText(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) {
    return Fail(nodeError(n, key, fmt::format("cannot decode a {} into a text", kindName(n))));
  }
  out = scalarText(n);
  return {};
}

Status decodePort(const YAML::Node& n, int& out) {
  if (n.IsNull()) return {};
  // A quoted scalar ("9000") is text, not a number.
  bool number = n.IsScalar() && (n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:int");
  const std::string& s = number ? n.Scalar() : std::string();
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    std::string what =
        n.IsScalar() ? fmt::format("\"{}\"", n.Scalar()) : fmt::format("a {}", kindName(n));
    return Fail(nodeError(n, "port", fmt::format("cannot decode {} into an integer", what)));
  }
  out = v;
  return {};
}

Status decodeAccount(const YAML::Node& n, Account& out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) {
    return Fail(nodeError(n, "account",
                          fmt::format("cannot decode a {} into the account", kindName(n))));
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    for (const auto& [key, field] : kAccountKeys) {
      if (kv.first.Scalar() != key) continue;
      if (auto s = decodeText(kv.second, fmt::format("account.{}", key), out.*field); !s) {
        return s;
      }
    }
  }
  return {};
}

Status decodeMachineIDs(const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) {
    return Fail(
        nodeError(n, "machine_ids", fmt::format("cannot decode a {} into a map", kindName(n))));
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) {
      return Fail(nodeError(kv.first, "machine_ids", "a key is not a text"));
    }
    std::string value;
    if (auto s = decodeText(kv.second, "machine_ids", value); !s) return s;
    out[scalarText(kv.first)] = std::move(value);
  }
  return {};
}

Status decodeEntry(const std::string& key, const YAML::Node& value, Config& c) {
  if (key == "account") return decodeAccount(value, c.Account);
  if (key == "port") return decodePort(value, c.Port);
  if (key == "machine_ids") return decodeMachineIDs(value, c.MachineIDs);
  for (const auto& [name, field] : kTextKeys) {
    if (key == name) return decodeText(value, name, c.*field);
  }
  return {};  // keys this program does not know are ignored
}

// A YAML text may not hold the control characters other than tab and the line ends. The
// parser lets a raw NUL through into a value, which the next save then writes out as a file that
// this loader refuses; the others are refused with it, as the format asks.
bool freeOfControls(std::string_view s) {
  return std::ranges::none_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
}

// Strict about the types of known keys; unknown keys are skipped. YAML is Unicode text: bytes
// that are not UTF-8 would come back from the next save as replacement characters.
Status decodeConfig(const std::string& text, Config& c) {
  if (!validUTF8(text)) return Fail(core::Error("yaml: the text is not valid UTF-8"));
  if (!freeOfControls(text)) return Fail(core::Error("yaml: the text holds a control character"));
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return {};
    if (!root.IsMap()) {
      return Fail(core::Errorf("yaml: line {}: cannot decode a {} into the settings",
                               root.Mark().line + 1, kindName(root)));
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      if (auto s = decodeEntry(kv.first.Scalar(), kv.second, c); !s) return s;
    }
    return {};
  } catch (const YAML::Exception& e) {
    return Fail(core::Error(e.what()));
  }
}

}  // namespace

core::Result<std::shared_ptr<Config>> Load(const std::string& appDir) {
  auto c = std::make_shared<Config>();
  c->AppDir = appDir;
  auto text = ReadFile(std::filesystem::path(appDir) / kConfigFileName);
  if (!text) return Fail(core::Wrapf(text.error(), "read {}: {}", kConfigFileName, text.error()));
  if (auto s = decodeConfig(*text, *c); !s) {
    return Fail(core::Wrapf(s.error(), "parse {}: {}", kConfigFileName, s.error()));
  }
  if (c->Port == 0) c->Port = kDefaultPort;
  if (c->JWTSecret.empty()) {
    return Fail(core::Errorf("{}: jwt_secret is required", kConfigFileName));
  }
  return c;
}

core::Status Config::Save() {
  std::unique_lock lk(*this);
  auto text = encodeConfig(*this);
  if (!text) return Fail(text.error());
  return writeFileAtomic(std::filesystem::path(AppDir) / kConfigFileName, *text, kPrivateFileMode);
}

std::string Config::ResolvedBackendURL() const {
  std::shared_lock lk(*this);
  return BackendURL.empty() ? std::string(kDefaultBackendURL) : BackendURL;
}

config::Account Config::CurrentAccount() const {
  std::shared_lock lk(mu_);
  return Account;
}

bool Config::IsSignedIn() const {
  std::shared_lock lk(*this);
  return !Account.UserID.empty() && !Account.AccessToken.empty();
}

core::Status Config::EnsureMachineFingerprint() {
  {
    std::shared_lock lk(*this);
    if (!MachineFingerprint.empty()) return {};
  }
  auto id = core::NewUUIDv4();
  if (!id) return Fail(core::Wrapf(id.error(), "generate machine fingerprint: {}", id.error()));
  {
    std::unique_lock lk(*this);
    MachineFingerprint = std::move(*id);
  }
  return Save();
}

core::Status Config::SetMachineID(std::string_view orgID, std::string_view machineID) {
  {
    std::unique_lock lk(*this);
    auto it = MachineIDs.find(std::string(orgID));
    std::string_view current = it == MachineIDs.end() ? std::string_view() : it->second;
    if (current == machineID) return {};
    MachineIDs[std::string(orgID)] = std::string(machineID);
  }
  return Save();
}

}  // namespace config
