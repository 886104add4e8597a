// Test helper: the console stand-in of testing/console run as a child process on loopback, with
// its control API (data, queued faults, tokens, the log of requests received). One instance per
// test suite is enough; Reset() between tests. Control calls may come from any thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud.h"
#include "core/http_client.h"
#include "core/json.h"

extern char** environ;

namespace cloud::testing {

class ConsoleStandIn {
 public:
  ConsoleStandIn() {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = std::string(CVB_SOURCE_DIR) + "/testing/console/console.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--host", "127.0.0.1", "--port", "0", nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start the console stand-in";
      return;
    }
    // The first line of its output is its address.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[256];
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    url_ = line.substr(0, line.find('\n'));
    if (!url_.starts_with("http://127.0.0.1:")) ADD_FAILURE() << "console stand-in did not start: " << line;
  }

  ~ConsoleStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ConsoleStandIn(const ConsoleStandIn&) = delete;
  ConsoleStandIn& operator=(const ConsoleStandIn&) = delete;

  const std::string& url() const { return url_; }

  // One call of the control API; anything but 200 fails the test.
  core::Json Control(const std::string& method, const std::string& path, const core::Json& body = nullptr) const {
    core::HttpRequest req{method, url_ + path, {}, ""};
    if (!body.is_null()) {
      req.Headers.emplace_back("Content-Type", "application/json");
      req.Body = body.dump();
    }
    auto res = client_.Do(core::Context::Background(), req);
    if (!res || res->Status != 200) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->Body : res.error().message());
      return nullptr;
    }
    return core::Json::parse(res->Body, nullptr, false);
  }

  void Reset() const { Control("POST", "/_test/reset", core::Json::object()); }
  void Settings(const core::Json& settings) const { Control("POST", "/_test/settings", settings); }
  // Queues a fault: {"method", "path", "status", "body", "delay", "drop", "times"}.
  void Fail(const core::Json& rule) const { Control("POST", "/_test/failures", rule); }
  // Drops the faults still queued, so that one left unused cannot meet a later request.
  void ClearFailures() const { Control("DELETE", "/_test/failures"); }
  // A fresh token pair for a user: access_token, refresh_token, expires_at, user_id, email, name.
  core::Json IssueTokens(const std::string& user = "u-demo") const {
    return Control("POST", "/_test/tokens", {{"user_id", user}});
  }
  void Revoke(const std::string& token) const { Control("POST", "/_test/tokens/revoke", {{"token", token}}); }
  // The requests received on console paths, oldest first; `path` is a glob.
  core::Json Requests(const std::string& method = "", const std::string& path = "") const {
    return Control("GET", "/_test/requests?method=" + core::QueryEscape(method) + "&path=" + core::QueryEscape(path))
        ["requests"];
  }
  void ClearRequests() const { Control("DELETE", "/_test/requests"); }

 private:
  pid_t pid_ = -1;
  std::string url_;
  core::HttpClient client_{{.Timeout = std::chrono::seconds(10)}};
};

// Shortens the overall time-out of console requests while it lives.
struct ShortTimeout {
  explicit ShortTimeout(std::chrono::milliseconds t) { SetRequestTimeout(t); }
  ~ShortTimeout() { SetRequestTimeout(kRequestTimeout); }
  ShortTimeout(const ShortTimeout&) = delete;
  ShortTimeout& operator=(const ShortTimeout&) = delete;
};

// A test fixture with one stand-in for the whole suite, reset before each test.
class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { console = new ConsoleStandIn(); }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }
  void SetUp() override { console->Reset(); }

  inline static ConsoleStandIn* console = nullptr;
};

}  // namespace cloud::testing
