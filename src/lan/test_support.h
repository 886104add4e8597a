// Test helpers: the LAN server stand-in of testing/lan-server run as a child process on loopback
// (with its real `rclone serve sftp` per credential), its control API, and a scratch folder per
// test. One stand-in per test suite is enough; Reset() between tests. Control calls may come from
// any thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/json.h"
#include "platform/process.h"

namespace lan::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ = fs::temp_directory_path() / ("cvb-lan-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Accepts the tokens "tok-ann" (user ann) and "tok-bob" (user bob, who is denied: 403).
class LanStandIn {
 public:
  LanStandIn() : dir_("standin") {
    const fs::path tmp = dir_.path() / "tmp";
    fs::create_directories(tmp);
    // The stand-in keeps its state under TMPDIR, which a killed stand-in cannot clean up: a
    // TMPDIR of our own goes with the scratch folder. Its SFTP host keys stay in the shared cache
    // that every stand-in on this machine uses, since generating them is slow.
    const fs::path keys = fs::temp_directory_path() / "corvane-lan-standin-hostkeys";
    fs::create_directories(keys);
    fs::create_directory_symlink(keys, tmp / keys.filename());

    const fs::path ready = dir_.path() / "ready";
    platform::Command cmd{
        "/bin/sh",
        {"-c", R"(exec /usr/bin/python3 "$0" "$@" > "$CVB_READY_FILE")",
         std::string(CVB_SOURCE_DIR) + "/testing/lan-server/lan_server.py", "--host", "127.0.0.1", "--port", "0",
         "--data", (dir_.path() / "data").string(), "--tokens", "tok-ann=ann,tok-bob=bob", "--deny", "bob"},
        {{"CVB_READY_FILE", ready.string()}, {"TMPDIR", tmp.string()}},
    };
    runner_ = std::jthread([this, cmd] {
      auto r = platform::RunProcess(ctx_, cmd);
      std::lock_guard lk(mu_);
      ended_ = r ? r->StderrText : r.error().message();
    });
    // It prints one line "READY {json}" once it serves.
    for (int i = 0; i < 1200 && info_.is_null(); ++i) {
      if (std::lock_guard lk(mu_); ended_) break;
      std::string text = readFile(ready);
      if (text.starts_with("READY ") && text.ends_with("\n")) {
        info_ = core::Json::parse(text.substr(6), nullptr, false);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (!info_.is_object()) {
      std::lock_guard lk(mu_);
      ADD_FAILURE() << "the LAN server stand-in did not start: " << ended_.value_or("no answer");
      info_ = core::Json::object();
    }
  }

  ~LanStandIn() {
    ctx_.Cancel();  // kills it together with its rclone children
    runner_.join();
  }

  LanStandIn(const LanStandIn&) = delete;
  LanStandIn& operator=(const LanStandIn&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return info_.value("port", 0); }
  fs::path dataDir() const { return info_.value("data_dir", ""); }

  // One control method (see the stand-in's docstring); anything but 200 fails the test.
  core::Json Control(const std::string& method, const core::Json& args = core::Json::object()) const {
    core::HttpRequest req{"POST", info_.value("control_url", "") + "/_test/" + method,
                          {{"Content-Type", "application/json"}}, args.dump()};
    auto res = client_.Do(core::Context::Background(), req);
    if (!res || res->Status != 200) {
      ADD_FAILURE() << method << ": " << (res ? res->Body : res.error().message());
      return nullptr;
    }
    return core::Json::parse(res->Body, nullptr, false);
  }

  void Reset() const { Control("reset"); }
  // The sync requests received, oldest first: method, path, query, headers, body.
  core::Json Requests() const { return Control("requests"); }

 private:
  ScratchDir dir_;
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::mutex mu_;
  std::optional<std::string> ended_;  // its standard error, once it has ended
  core::Json info_;
  std::jthread runner_;
  core::HttpClient client_{{.Timeout = std::chrono::seconds(30)}};
};

}  // namespace lan::testing
