/*
 * Reads, checks and creates the Syncthing REST API key file, rewrites the values of matching
 * `<env>` entries in the wrapper's XML file with a hand-written scanner, and runs provisioning in
 * a fixed order. WriteSyncthingConfig gets the key through EnsureSyncthingKey, puts it into the
 * XML file through publishSyncthingKey, registers the service and then restarts or starts it,
 * depending on whether the XML file changed. readSyncthingKey serves both SyncthingAPIKey, which
 * turns every error into "", and EnsureSyncthingKey, which returns a malformed file's error and
 * does not overwrite the file. Both writers use writeFileAtomic with the private file mode.
 */
#include "wan/syncthing_config.h"

#include <algorithm>
#include <filesystem>

#include "config/atomic.h"
#include "core/log.h"
#include "core/random.h"

namespace wan {

namespace {

namespace fs = std::filesystem;

// This set includes the vertical tab for trimming the key; isSpace below, used for the XML, does
// not.
constexpr std::string_view kSpace = " \t\r\n\f\v";
// Longer than any key Syncthing or this program makes; a file beyond it holds something else.
constexpr std::size_t kMaxKeyLength = 1024;

// Example: "  abc \n" gives first = 2 and last = 4, so substr(2, 3) is "abc". A string of nothing
// but white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The key goes into an XML attribute and an HTTP header: characters that could end either, or
// add to them, make the file's content no key at all.
bool keyChar(unsigned char c) {
  // The caller casts to unsigned char first, because isalnum's behaviour is undefined for negative
  // values. Quotes, '<', '>', spaces and control characters are all refused.
  return std::isalnum(c) != 0 || std::string_view("-._~+/=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The key file's key: "" when the file is missing, unreadable or blank; an error when it holds
// something that cannot be a key.
core::Result<std::string> readSyncthingKey(const fs::path& path) {
  auto text = config::ReadFile(path);
  // Every read failure, not only a missing file, counts as no key. EnsureSyncthingKey then writes
  // a fresh one.
  if (!text) return std::string();
  std::string_view key = trimSpace(*text);
  // The length is measured after trimming, so surrounding white space never counts against the
  // 1024 limit.
  if (key.size() > kMaxKeyLength) {
    return core::Fail(core::Errorf("{} does not hold an API key: it is longer than {} characters", path.native(),
                                   kMaxKeyLength));
  }
  // An empty key passes all_of without any check and comes back as "".
  if (!std::ranges::all_of(key, [](char c) { return keyChar(static_cast<unsigned char>(c)); })) {
    return core::Fail(core::Errorf("{} does not hold an API key: only letters, digits and \"-._~+/=\" may appear in one",
                                   path.native()));
  }
  return std::string(key);
}

// No '\v', so "<env\v" is no match.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string SyncthingAPIKey(const std::string& appDir) {
  // value_or turns the error for a malformed file into "", the same as a missing key.
  return readSyncthingKey(fs::path(appDir) / kSyncthingKeyFile).value_or(std::string());
}

core::Result<std::string> EnsureSyncthingKey(const std::string& appDir) {
  const fs::path path = fs::path(appDir) / kSyncthingKeyFile;
  auto existing = readSyncthingKey(path);
  // A malformed file stops provisioning here and is left unchanged.
  if (!existing) return core::Fail(existing.error());
  if (!existing->empty()) return *existing;

  // 32 random bytes become 64 hexadecimal characters after Hex.
  auto raw = core::RandomBytes(32);
  if (!raw) return core::Fail(core::Wrapf(raw.error(), "generate syncthing api key: {}", raw.error()));
  std::string key = core::Hex(*raw);
  // The trailing line feed is trimmed again on every read.
  if (auto s = config::writeFileAtomic(path, key + "\n", config::kPrivateFileMode); !s) {
    return core::Fail(core::Wrapf(s.error(), "write {}: {}", path.native(), s.error()));
  }
  core::Logf("info: syncthing: generated new API key at {}", path.native());
  return key;
}

bool EnvEntryPattern::matchAt(std::string_view text, std::size_t at, Match& m) const {
  std::size_t i = at;
  auto literal = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  auto spaces = [&] {
    std::size_t from = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    return i - from;
  };
  // Each piece is tried only after the one before it matched, and i moves only past matched text.
  // Requiring the closing quote right after name_ rejects longer names such as "STGUIAPIKEYS".
  if (!literal("<env") || spaces() == 0 || !literal("name=\"") || !literal(name_) || !literal("\"") ||
      spaces() == 0 || !literal("value=\"")) {
    return false;
  }
  const std::size_t valueBegin = i;
  // The value ends at the first double quote, so it may hold newlines, '<' and '&'. One find
  // covers any length without recursion.
  const std::size_t valueEnd = text.find('"', i);
  if (valueEnd == std::string_view::npos) return false;
  i = valueEnd + 1;
  spaces();
  if (!literal("/>")) return false;
  // Example: `<env name="K" value="ab"/>` matched at 0 gives Begin 0, ValueBegin 21, ValueEnd 23
  // (the closing quote) and End 26.
  m = Match{at, valueBegin, valueEnd, i};
  return true;
}

std::vector<EnvEntryPattern::Match> EnvEntryPattern::FindAll(std::string_view text) const {
  std::vector<Match> out;
  for (std::size_t at = text.find("<env"); at != std::string_view::npos;) {
    Match m{};
    if (matchAt(text, at, m)) {
      out.push_back(m);
      // After a match the scan resumes at End, so matches never overlap. After a miss it moves one
      // byte on, so a near miss cannot hide a later entry.
      at = text.find("<env", m.End);
    } else {
      at = text.find("<env", at + 1);
    }
  }
  return out;
}

core::Result<bool> patchServiceXMLEnv(const std::string& path, const EnvEntryPattern& pattern, std::string_view key) {
  auto text = config::ReadFile(path);
  if (!text) {
    if (core::Is(text.error(), config::ErrNotExist)) return false;
    return core::Fail(core::Wrapf(text.error(), "read {}: {}", path, text.error()));
  }
  const auto matches = pattern.FindAll(*text);
  if (matches.empty()) return core::Fail(core::Errorf("{}: no matching <env> placeholder to patch", path));

  std::string patched;
  // An upper bound: the old values are dropped, so the result is never longer than the original
  // plus one key per match.
  patched.reserve(text->size() + matches.size() * key.size());
  std::size_t copied = 0;
  for (const auto& m : matches) {
    // This copies from the previous closing quote (or the start) up to this value, then the key in
    // place of the old value.
    patched.append(*text, copied, m.ValueBegin - copied);
    patched.append(key);
    copied = m.ValueEnd;
  }
  patched.append(*text, copied);
  // The text is unchanged only when every value already equalled the key. Then nothing is written,
  // which keeps the file's inode and mtime.
  if (patched == *text) return false;

  // The file now carries a secret: owner only, like the key file.
  if (auto s = config::writeFileAtomic(path, patched, config::kPrivateFileMode); !s) {
    return core::Fail(core::Wrapf(s.error(), "write {}: {}", path, s.error()));
  }
  return true;
}

core::Result<bool> publishSyncthingKey(const std::string& appDir, std::string_view key) {
  return patchServiceXMLEnv((fs::path(appDir) / kSyncthingServiceXMLFile).string(), kAPIKeyEnvPattern, key);
}

core::Status WriteSyncthingConfig(const std::string& appDir, std::chrono::milliseconds commandTimeout) {
  auto key = EnsureSyncthingKey(appDir);
  if (!key) return core::Fail(key.error());
  auto changed = publishSyncthingKey(appDir, *key);
  if (!changed) return core::Fail(changed.error());
  // Registration runs even when no XML file exists and `changed` is false.
  if (auto s = ensureSyncthingServiceInstalled(appDir, commandTimeout); !s) return s;

  if (*changed) {
    // The running Syncthing still has the old key: only a restart hands it the new one.
    core::Logf("info: syncthing: API key published, restarting the WAN sync service");
    // The restart and start calls return nothing here, so once registration succeeds the step
    // succeeds.
    restartSyncthingService(appDir, commandTimeout);
  } else {
    startSyncthingService(appDir, commandTimeout);
  }
  return {};
}

}  // namespace wan
