// Test helpers: the real Syncthing in a sandbox that testing/fixtures/syncthing.py generates (all
// outside traffic off, peers and REST on loopback only, no default folder), run as a child
// process; a recording proxy in front of it that lists the requests a client makes; and the lock
// that users of the fixed REST port 127.0.0.1:13182 share with the Python tests and the demo.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "core/http_client.h"
#include "core/random.h"
#include "core/test_loopback_server.h"
#include "platform/process.h"
#include "syncthing/client.h"

namespace syncthing::testing {

using namespace std::chrono_literals;

inline constexpr char kFixedAddress[] = "127.0.0.1:13182";
inline constexpr char kFixedPortLock[] = "/run/lock/corvane-test-syncthing-13182.lock";

// An exclusive flock on `path` for the life of the object; the kernel drops it if we die.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string newAPIKey() { return core::Hex(core::RandomBytes(16).value_or("fixed-test-key!!")); }

// One sandboxed Syncthing, serving REST on `address` (a free loopback port when empty). It is
// killed, with its monitor process, when the object goes.
class Sandbox {
 public:
  explicit Sandbox(std::string address = "", std::string apiKey = newAPIKey())
      : address_(address.empty() ? "127.0.0.1:" + std::to_string(freeLoopbackPort()) : std::move(address)),
        apiKey_(std::move(apiKey)) {
    platform::Command cmd{"/usr/bin/python3",
                          {std::string(CVB_SOURCE_DIR) + "/testing/fixtures/syncthing.py", "serve", "--home",
                           home().string(), "--gui-address", address_, "--api-key", apiKey_}};
    runner_ = std::jthread([this, cmd] {
      auto r = platform::RunProcess(ctx_, cmd);
      std::lock_guard lk(mu_);
      ended_ = r ? r->StderrText : r.error().message();
    });
    const Client c = client();
    for (int i = 0; i < 300; ++i) {
      if (std::lock_guard lk(mu_); ended_) break;
      if (auto id = c.DeviceID(core::Context::Background()); id && !id->empty()) {
        deviceID_ = *id;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lk(mu_);
    ADD_FAILURE() << "the Syncthing sandbox did not start: " << ended_.value_or("no answer within 30 s");
  }
  ~Sandbox() {
    ctx_.Cancel();
    runner_.join();
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::filesystem::path home() const { return dir_.path() / "home"; }
  // A scratch directory for folders the tests share.
  std::filesystem::path scratch() const { return dir_.path(); }
  std::string baseURL() const { return "http://" + address_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& deviceID() const { return deviceID_; }
  Client client() const { return Client::New(baseURL(), apiKey_); }

  // A REST request straight to Syncthing, for setting up and checking state.
  core::HttpResponse Rest(const std::string& method, const std::string& path, const std::string& body = "") const {
    core::HttpRequest req{method, baseURL() + path, {{"X-API-Key", apiKey_}, {"Content-Type", "application/json"}}, body};
    auto res = http_.Do(core::Context::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return {};
    }
    return *res;
  }
  core::Json RestJSON(const std::string& path) const {
    auto res = Rest("GET", path);
    EXPECT_EQ(res.Status, 200) << path << ": " << res.Body;
    return core::Json::parse(res.Body, nullptr, false);
  }

 private:
  config::testing::TempDir dir_;
  std::string address_;
  std::string apiKey_;
  std::string deviceID_;
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::mutex mu_;
  std::optional<std::string> ended_;
  core::HttpClient http_{{.Timeout = 15s}};
  std::jthread runner_;
};

// Routes every request of the methods the client uses to `handler`. (A pre-routing handler
// would see requests before their bodies are read.) Connections that the client keeps for reuse
// hold the server's stop for their keep-alive time; one second keeps test teardown short.
inline void handleAll(httplib::Server& srv, const httplib::Server::Handler& handler) {
  srv.set_keep_alive_timeout(1);
  srv.Get(".*", handler).Put(".*", handler).Post(".*", handler).Patch(".*", handler).Delete(".*", handler);
}

// Forwards every request to `target` unchanged and records "METHOD /path?query" of each.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::string target) : target_(std::move(target)) {
    handleAll(server_.srv, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        log_.push_back(req.method + " " + req.target);
      }
      core::HttpRequest fwd{req.method, target_ + req.target, {}, req.body};
      for (const char* h : {"X-API-Key", "Content-Type"}) {
        if (req.has_header(h)) fwd.Headers.emplace_back(h, req.get_header_value(h));
      }
      auto out = http_.Do(core::Context::Background(), fwd);
      if (!out) {
        res.status = 502;
        return;
      }
      res.status = static_cast<int>(out->Status);
      res.set_content(out->Body, out->Header("content-type").empty() ? "text/plain" : out->Header("content-type"));
    });
    server_.Start();
  }

  std::string baseURL() const { return server_.base(); }

  // The requests since the last call, oldest first.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(log_, {});
  }

  // The requests that changed something (anything but GET) since the last Take(), left in place.
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : log_) {
      if (!r.starts_with("GET ")) out.push_back(r);
    }
    return out;
  }

 private:
  std::string target_;
  core::HttpClient http_{{.Timeout = 15s}};
  std::mutex mu_;
  std::vector<std::string> log_;
  core::testing::LoopbackServer server_;
};

}  // namespace syncthing::testing
