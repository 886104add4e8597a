/*
 * Tests for config::Load and Config::Save, which read and write .client.yaml in an install
 * directory. Each test builds a TempDir, writes or saves a file, and checks the exact bytes on
 * disk and the exact error messages. Bad files must be refused without being touched. Unknown keys
 * are dropped and a save always writes one canonical form that loads back unchanged, even for
 * texts that need quoting or escaping. SetMachineID and EnsureMachineFingerprint write only when
 * something changes, a failed save leaves the old file and no stray entries, and concurrent saves
 * and readers share the Config's lock.
 */
#include "config/config.h"

#include <csignal>
#include <optional>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "config/atomic.h"
#include "config/test_support.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Records a load failure as a test failure but still returns a usable default Config, so the
// calling test goes on to its next checks instead of dereferencing an error.
std::shared_ptr<Config> mustLoad(const TempDir& dir) {
  auto c = Load(dir.str());
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : std::make_shared<Config>();
}

TEST(ConfigLoad, RefusesBadFilesWithoutTouchingThem) {
  // One refused file: `text` chooses what sits at .client.yaml, and `want` is compared with the
  // error's whole message after the install directory is put in for "{dir}".
  struct Case {
    const char* Name;
    const char* text;  // nullptr: no file; "<dir>": a directory in its place
    std::string want;  // the whole message; "{dir}" stands for the install directory
  };
  const Case cases[] = {
      {"missing", nullptr, "read .client.yaml: open {dir}/.client.yaml: No such file or directory"},
      {"a directory", "<dir>", "read .client.yaml: read {dir}/.client.yaml: Is a directory"},
      {"not YAML", "jwt_secret: [unclosed\n", "parse .client.yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"a list", "- jwt_secret\n", "parse .client.yaml: yaml: line 1: cannot decode a sequence into the settings"},
      {"a text", "jwt_secret\n", "parse .client.yaml: yaml: line 1: cannot decode a scalar into the settings"},
      {"port not a number", "jwt_secret: s\nport: abc\n", "parse .client.yaml: yaml: line 2: port: cannot decode \"abc\" into an integer"},
      {"port quoted", "jwt_secret: s\nport: \"9000\"\n", "parse .client.yaml: yaml: line 2: port: cannot decode \"9000\" into an integer"},
      {"port fraction", "jwt_secret: s\nport: 90.5\n", "parse .client.yaml: yaml: line 2: port: cannot decode \"90.5\" into an integer"},
      {"port a mapping", "jwt_secret: s\nport: {a: 1}\n", "parse .client.yaml: yaml: line 2: port: cannot decode a mapping into an integer"},
      {"account a list", "account: [1]\njwt_secret: s\n", "parse .client.yaml: yaml: line 1: account: cannot decode a sequence into the account"},
      {"account field a mapping", "account:\n    email: {a: b}\njwt_secret: s\n", "parse .client.yaml: yaml: line 2: account.email: cannot decode a mapping into a text"},
      {"jwt_secret a list", "jwt_secret: [s]\n", "parse .client.yaml: yaml: line 1: jwt_secret: cannot decode a sequence into a text"},
      {"machine_ids a list", "jwt_secret: s\nmachine_ids: [a]\n", "parse .client.yaml: yaml: line 2: machine_ids: cannot decode a sequence into a map"},
      {"machine id a list", "jwt_secret: s\nmachine_ids:\n    org: [m]\n", "parse .client.yaml: yaml: line 3: machine_ids: cannot decode a sequence into a text"},
      {"empty file", "", ".client.yaml: jwt_secret is required"},
      {"no jwt_secret", "port: 9000\naccount:\n    user_id: u\n", ".client.yaml: jwt_secret is required"},
      {"empty jwt_secret", "jwt_secret: \"\"\n", ".client.yaml: jwt_secret is required"},
      {"null jwt_secret", "jwt_secret: ~\n", ".client.yaml: jwt_secret is required"},
      // A save would write such bytes back as replacement characters.
      {"bytes that are not UTF-8", "jwt_secret: s\naccount:\n    name: \"A\xf6n\"\n", "parse .client.yaml: yaml: the text is not valid UTF-8"},
      {"an encoded surrogate", "jwt_secret: s\xed\xa0\x80\n", "parse .client.yaml: yaml: the text is not valid UTF-8"},
      {"a cut character", "jwt_secret: s\xc3", "parse .client.yaml: yaml: the text is not valid UTF-8"},
      {"a control character", "jwt_secret: a\x01b\n", "parse .client.yaml: yaml: the text holds a control character"},
      {"an escape character", "jwt_secret: a\x1b[0m\n", "parse .client.yaml: yaml: the text holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // The null check must come first, because a string_view cannot be built from a null pointer;
    // "<dir>" is compared by content since `text` is a plain C string.
    if (c.text != nullptr && std::string_view(c.text) == "<dir>") {
      fs::create_directory(dir / ".client.yaml");
    } else if (c.text != nullptr) {
      WriteText(dir / ".client.yaml", c.text);
    }
    // The entries are taken before the load so that the later check proves a refused load creates
    // nothing, such as a temporary or set-aside file, and removes nothing.
    auto before = dir.Entries();
    auto cfg = Load(dir.str());
    ASSERT_FALSE(cfg);
    std::string want = c.want;
    // Only the first "{dir}" is replaced, and 5 is that marker's length; each message names the
    // directory at most once.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.str());
    EXPECT_EQ(cfg.error().message(), want);
    // Read and parse failures keep the underlying error reachable.
    if (want.starts_with("read ") || want.starts_with("parse ")) {
      ASSERT_NE(cfg.error().cause(), nullptr);
      // The cause's message is the tail of the full message. For example, a missing file gives the
      // cause "open {dir}/.client.yaml: No such file or directory" behind the "read .client.yaml:
      // " prefix.
      EXPECT_TRUE(want.ends_with(": " + cfg.error().cause()->message()));
    }
    EXPECT_EQ(dir.Entries(), before);
    if (c.text != nullptr && std::string_view(c.text) != "<dir>") {
      // The refused file keeps its exact bytes, including the invalid ones, so nothing was
      // rewritten.
      EXPECT_EQ(ReadText(dir / ".client.yaml"), c.text);
    }
  }
  // A missing file, unlike the other failures, can be matched against ErrNotExist through
  // core::Is, so a caller can tell absence apart from a broken file.
  TempDir dir;
  EXPECT_TRUE(core::Is(Load(dir.str()).error(), ErrNotExist));
}

// Each row's file loads, and the next save writes exactly `saved`.
TEST(ConfigLoad, DefaultsPortIgnoresUnknownKeysAndSavesTheCanonicalForm) {
  struct Case {
    const char* Name;
    const char* text;
    int Port;
    const char* saved;
  };
  // An absent port, a port of 0 and a key left null all end at 9002. The save writes account,
  // jwt_secret and port even when they are empty or defaulted, drops unknown keys, and writes
  // machine_ids sorted by organisation whatever order they were read in.
  const Case cases[] = {
      {"no port", "jwt_secret: s\n", 9002, "account: {}\njwt_secret: s\nport: 9002\n"},
      {"port 0", "jwt_secret: s\nport: 0\n", 9002, "account: {}\njwt_secret: s\nport: 9002\n"},
      {"every key null", "account:\njwt_secret: s\nport:\nbackend_url:\nmachine_ids:\n", 9002,
       "account: {}\njwt_secret: s\nport: 9002\n"},
      {"unknown keys, any order",
       "future: [1, 2]\nport: 9000\naccount:\n    avatar: {x: 1}\n    user_id: u\njwt_secret: s\n"
       "machine_ids: {org-b: m2, org-a: m1}\n",
       9000, "account:\n    user_id: u\njwt_secret: s\nport: 9000\nmachine_ids:\n    org-a: m1\n    org-b: m2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    WriteText(dir / ".client.yaml", c.text);
    auto cfg = mustLoad(dir);
    EXPECT_EQ(cfg->Port, c.Port);
    // The loaded Config remembers the directory it came from, which Save then writes to.
    EXPECT_EQ(cfg->AppDir, dir.str());
    ASSERT_TRUE(cfg->Save());
    EXPECT_EQ(ReadText(dir / ".client.yaml"), c.saved);
  }
}

TEST(ConfigSave, WritesTheExactFileThatLoadsBackTheSame) {
  TempDir dir;
  Config c;
  c.AppDir = dir.str();
  // The six account fields in their member order, which is also the order the golden file lists
  // them under account.
  c.Account = {"u-1", "ana@example.com", "Ana Lima", "at.1", "rt.1", "2026-12-16T06:43:50Z"};
  c.JWTSecret = "s3cret";
  c.Port = 9100;
  c.BackendURL = "http://127.0.0.1:8080/";
  c.InstallerVersion = "1.0.2";
  c.MachineFingerprint = "f0c6a0f2-3b7e-4c1d-9a55-1e2f3a4b5c6d";
  c.MachineIDs = {{"org-b", "m-2"}, {"org-a", "m-1"}};
  c.SyncthingDeviceID = "ABCDEFG-HIJKLMN";
  c.SyncthingRelayURL = "relay://127.0.0.1:22067";
  c.LANBandwidthLimit = "08:00,2M 18:00,off";
  // The canonical form indents by four spaces and keeps the member order. The expiry time, the
  // installer version and the bandwidth limit appear in double quotes, while the URLs and ids do
  // not.
  const std::string golden =
      "account:\n"
      "    user_id: u-1\n"
      "    email: ana@example.com\n"
      "    name: Ana Lima\n"
      "    access_token: at.1\n"
      "    refresh_token: rt.1\n"
      "    expires_at: \"2026-12-16T06:43:50Z\"\n"
      "jwt_secret: s3cret\n"
      "port: 9100\n"
      "backend_url: http://127.0.0.1:8080/\n"
      "installer_version: \"1.0.2\"\n"
      "machine_fingerprint: f0c6a0f2-3b7e-4c1d-9a55-1e2f3a4b5c6d\n"
      "machine_ids:\n"
      "    org-a: m-1\n"
      "    org-b: m-2\n"
      "syncthing_device_id: ABCDEFG-HIJKLMN\n"
      "syncthing_relay_url: relay://127.0.0.1:22067\n"
      "lan_bandwidth_limit: \"08:00,2M 18:00,off\"\n";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadText(dir / ".client.yaml"), golden);
  // Only the permission bits are compared, so the saved file gets kPrivateFileMode whatever the
  // process umask would otherwise allow.
  EXPECT_EQ(fs::status(dir / ".client.yaml").permissions() & fs::perms::mask, kPrivateFileMode);

  // Loading and saving again reproduces every byte, so every field made the round trip.
  auto loaded = mustLoad(dir);
  ASSERT_TRUE(loaded->Save());
  EXPECT_EQ(ReadText(dir / ".client.yaml"), golden);
}

// Every text here must survive a save and a load unchanged. The list holds YAML keywords and
// numbers, leading and trailing spaces, indicator characters, comment and mapping markers, line
// breaks, quotes, non-ASCII text and raw control bytes.
TEST(ConfigSave, TextsThatNeedQuotingReadBackUnchanged) {
  const std::string texts[] = {
      "true", "Off", "yes", "null", "~", "123", "-1", "0x1F", "1e3", ".5", ".inf", "-.inf",
      "2026-12-16T06:43:50Z", " leading", "trailing ", "a: b", "a:b", "#x", "x #y", "- x", "?x",
      "multi\nline", "tab\tx", "quote\"s", "'single'", "back\\slash", "{x}", "[x]", "&a", "*a",
      "!t", "%x", "@x", "`x", "|x", ">x", "a,b", "https://h/p?a=b&c=d#f", "unicode é ✓", "<<",
      // Texts from the console's answers can hold anything; a save must still load.
      std::string("nul\0x", 5), "bell\x07", "esc\x1b[0m", "cr\rx", "cr at the end\r", "\r\n", "del\x7f", "next line \xc2\x85",
      "bom \xef\xbb\xbf", "not a char \xef\xbf\xbe"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    TempDir dir;
    Config c;
    c.AppDir = dir.str();
    // Every text field, and a machine_ids key and value, gets the same text, so a quoting gap in
    // any one field's writer shows up here.
    c.Account = {t, t, t, t, t, t};
    c.JWTSecret = c.BackendURL = c.InstallerVersion = c.MachineFingerprint = t;
    c.SyncthingDeviceID = c.SyncthingRelayURL = c.LANBandwidthLimit = t;
    c.MachineIDs = {{t, t}};
    ASSERT_TRUE(c.Save());
    auto got = mustLoad(dir);
    EXPECT_EQ(got->Account, c.Account);
    // Pointers to members let one loop compare all seven plain text fields.
    for (auto field : {&Config::JWTSecret, &Config::BackendURL, &Config::InstallerVersion,
                       &Config::MachineFingerprint, &Config::SyncthingDeviceID,
                       &Config::SyncthingRelayURL, &Config::LANBandwidthLimit}) {
      EXPECT_EQ((*got).*field, t);
    }
    EXPECT_EQ(got->MachineIDs, c.MachineIDs);
  }
}

TEST(ConfigLoad, EscapesReadAsTheCharactersTheyName) {
  TempDir dir;
  WriteText(dir / kConfigFileName,
            "jwt_secret: \"s\\_p\\N\\x85\\u00e9\\L\\0\"\nmachine_ids:\n    \"o\\_\": m\n");
  auto c = mustLoad(dir);
  // The length is passed explicitly because the expected value ends in a NUL byte, which the const
  // char* constructor would stop at.
  const std::string want("s\xc2\xa0p\xc2\x85\xc2\x85\xc3\xa9\xe2\x80\xa8\0", 14);
  EXPECT_EQ(c->JWTSecret, want);
  EXPECT_EQ(c->MachineIDs, (std::map<std::string, std::string>{{"o\xc2\xa0", "m"}}));
  ASSERT_TRUE(c->Save());
  // A save followed by a load must keep the decoded characters, including the trailing NUL.
  EXPECT_EQ(mustLoad(dir)->JWTSecret, want);
}

TEST(Config, ResolvedBackendURLAndSignedInState) {
  Config c;
  // An unset BackendURL resolves to the built-in default, which must use https.
  EXPECT_EQ(c.ResolvedBackendURL(), kDefaultBackendURL);
  EXPECT_TRUE(kDefaultBackendURL.starts_with("https://"));
  c.BackendURL = "http://127.0.0.1:8080/";  // a trailing "/" is kept here
  EXPECT_EQ(c.ResolvedBackendURL(), "http://127.0.0.1:8080/");

  struct Case {
    const char* user;
    const char* token;
    bool signed_in;
  };
  // Signed in needs both a user id and an access token; either one empty means signed out.
  for (const Case& s : {Case{"u", "t", true}, Case{"u", "", false}, Case{"", "t", false}}) {
    c.Account.UserID = s.user;
    c.Account.AccessToken = s.token;
    EXPECT_EQ(c.IsSignedIn(), s.signed_in) << s.user << "/" << s.token;
  }
}

TEST(Config, OperationsWithNothingToChangeLeaveTheFileUntouched) {
  TempDir dir;
  // A hand-written file that any save would reformat.
  const std::string text =
      "# written by the installer\njwt_secret: s\nmachine_fingerprint: fp\nmachine_ids: {org: m1}\n";
  WriteText(dir / ".client.yaml", text);
  auto cfg = mustLoad(dir);
  // Setting an id to the value it already has writes nothing.
  ASSERT_TRUE(cfg->SetMachineID("org", "m1"));
  ASSERT_TRUE(cfg->SetMachineID("other", ""));  // absent reads as empty
  // An existing fingerprint is kept, so this is also a no-op.
  ASSERT_TRUE(cfg->EnsureMachineFingerprint());
  EXPECT_EQ(ReadText(dir / ".client.yaml"), text);
  EXPECT_EQ(cfg->MachineFingerprint, "fp");
}

TEST(Config, NewMachineIDsAndFingerprintAreSaved) {
  TempDir dir;
  WriteText(dir / ".client.yaml", "jwt_secret: s\nmachine_ids:\n    org-a: old\n");
  auto cfg = mustLoad(dir);
  // Each call saves on its own; the second replaces the id already stored for org-a.
  ASSERT_TRUE(cfg->SetMachineID("org-b", "m-b"));
  ASSERT_TRUE(cfg->SetMachineID("org-a", "m-a"));
  ASSERT_TRUE(cfg->EnsureMachineFingerprint());

  const std::string fp = cfg->MachineFingerprint;
  // The generated fingerprint has the 36-character form of a random version-4 UUID: '4' at index
  // 14 and one of 8, 9, a or b at index 19.
  ASSERT_EQ(fp.size(), 36u);
  EXPECT_EQ(fp[14], '4');
  EXPECT_TRUE(std::string_view("89ab").contains(fp[19])) << fp;

  // A fresh load from disk shows both ids and the fingerprint were written, not just kept in
  // memory.
  auto reloaded = mustLoad(dir);
  EXPECT_EQ(reloaded->MachineFingerprint, fp);
  EXPECT_EQ(reloaded->MachineIDs,
            (std::map<std::string, std::string>{{"org-a", "m-a"}, {"org-b", "m-b"}}));
}

// Makes every write to a regular file beyond `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, so the old limit can be restored. SIGXFSZ is ignored first
  // because its default action ends the process when a write passes the limit; ignored, the write
  // fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is restored before the handler, so no write can meet the small limit while the
  // signal's default action is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ConfigSave, FailedSaveKeepsTheOldFileAndTheNewValuesInMemory) {
  struct Case {
    const char* Name;
    // When false, the 8-byte limit set below makes the temporary file's write fail.
    bool remove_dir;  // else the file may not grow past a few bytes
    const char* prefix;
    const char* reason;
  };
  const Case cases[] = {
      {"install directory gone", true, "create temp file: open ", "No such file or directory"},
      {"disk refuses the bytes", false, "write temp file: write ", "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string text = "jwt_secret: s\n";
    WriteText(dir / ".client.yaml", text);
    auto cfg = mustLoad(dir);
    cfg->InstallerVersion = "2.0.0";
    // Pointing AppDir at a directory that does not exist makes creating the temporary file fail,
    // while the real file stays where it was.
    if (c.remove_dir) cfg->AppDir = (dir / "gone").string();
    core::Status s;
    {
      // The optional keeps the limit alive only around Save, so the reads and checks that follow
      // are not limited.
      std::optional<FileSizeLimit> limit;
      if (!c.remove_dir) limit.emplace(8);
      s = cfg->Save();
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(c.reason)) << s.error().message();
    EXPECT_EQ(ReadText(dir / ".client.yaml"), text);
    // Neither failure leaves a temporary file behind.
    EXPECT_EQ(dir.Entries(), std::set<std::string>{".client.yaml"});
    // The unsaved value stays in memory, so a later save can still write it.
    EXPECT_EQ(cfg->InstallerVersion, "2.0.0");
  }
}

// Saves from several threads never interleave and readers see whole values (TSan checks the
// locking); every organisation's id ends up in the file.
TEST(Config, ConcurrentSavesAndReadsKeepEveryChange) {
  TempDir dir;
  WriteText(dir / ".client.yaml", "jwt_secret: s\n");
  auto cfg = mustLoad(dir);
  std::map<std::string, std::string> want;
  std::vector<std::jthread> threads;
  // Six organisations, each with one thread that saves a new id and one that reads under the lock.
  for (int i = 0; i < 6; ++i) {
    std::string org = "org-" + std::to_string(i);
    want[org] = "m-" + std::to_string(i);
    // The organisation and id are copied into the lambda because the loop's strings end with each
    // pass; only cfg, which outlives the threads, is captured by reference.
    threads.emplace_back([&cfg, org, id = want[org]] { EXPECT_TRUE(cfg->SetMachineID(org, id)); });
    threads.emplace_back([&cfg] {
      // Config serves as a shared mutex: readers take it shared, while SetMachineID is expected to
      // take it exclusively.
      std::shared_lock lk(*cfg);
      EXPECT_EQ(cfg->JWTSecret, "s");
    });
  }
  threads.emplace_back([&cfg] { EXPECT_TRUE(cfg->EnsureMachineFingerprint()); });
  // Clearing the vector joins every jthread, so all saves have finished before the file is
  // reloaded.
  threads.clear();
  auto reloaded = mustLoad(dir);
  EXPECT_EQ(reloaded->MachineIDs, want);
  // The fingerprint made by the one concurrent EnsureMachineFingerprint call reached the file
  // along with all six ids.
  EXPECT_EQ(reloaded->MachineFingerprint, cfg->MachineFingerprint);
}

}  // namespace
}  // namespace config
