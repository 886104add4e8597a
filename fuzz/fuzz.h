// What the fuzz targets share: the input split into readable parts, a check that stops the run,
// a throwaway directory, and a scripted HTTP peer on loopback that answers the code under test
// with the input's answers. Every target runs in one process on one thread (the peer serves on
// its own); nothing here reaches beyond 127.0.0.1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace fuzz {

// A broken invariant: say which and abort, so that libFuzzer keeps the input and a replay fails.
#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

inline std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each "\n%%\n", into at most `max` parts (the last keeps any further
// separators). Seeds stay plain text files with one part per section.
inline std::vector<std::string_view> Parts(std::string_view in, std::size_t max) {
  constexpr std::string_view kSep = "\n%%\n";
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    auto at = in.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + kSep.size());
  }
  out.push_back(in);
  return out;
}

// The first line and the rest.
inline std::pair<std::string_view, std::string_view> FirstLine(std::string_view s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

// The lines of `s` ("\n"-separated; a final empty line is dropped).
inline std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto [line, rest] = FirstLine(s);
    out.push_back(line);
    s = rest;
  }
  return out;
}

// A leading decimal number, or `fallback`.
inline int Number(std::string_view s, int fallback) {
  int v = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return i == 0 ? fallback : v;
}

// Proxy settings from the environment would send loopback requests elsewhere.
inline void Isolate() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  ::setenv("no_proxy", "*", 1);
}

// One object of T for the whole run, made by the first input that asks for it.
template <typename T>
T& Shared() {
  static T object;
  return object;
}

// A private directory under the system's temporary one, removed when the process ends normally.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvb-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  // An empty view may carry a null pointer, which fwrite must not be given.
  FUZZ_CHECK(text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

// One scripted answer: "<status>\n<body>" in a seed; a part without a status line answers 200.
struct Answer {
  int Status = 200;
  std::string Body;
};

inline Answer ParseAnswer(std::string_view part) {
  auto [first, rest] = FirstLine(part);
  int status = Number(first, -1);
  if (status < 0 || first.size() > 3) return {200, std::string(part)};
  // Informational answers would leave the client waiting for the real one until its time-out.
  if (status < 200 || status > 599) status = 500;
  return {status, std::string(rest)};
}

// An HTTP server on a free 127.0.0.1 port that answers every request, whatever its method and
// path, with the next scripted answer (404 once they run out) and counts what it was asked.
class Peer {
 public:
  Peer() {
    Isolate();
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      requests_.push_back(req.method + " " + req.path);
      if (answers_.empty()) {
        res.status = 404;
        return;
      }
      res.status = answers_.front().Status;
      res.set_content(answers_.front().Body, "application/json");
      answers_.pop_front();
    };
    // Every path, also one that decodes to a line break, which "." would not match.
    const std::string any = "[\\s\\S]*";
    srv_.Get(any, handler);
    srv_.Post(any, handler);
    srv_.Put(any, handler);
    srv_.Patch(any, handler);
    srv_.Delete(any, handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    FUZZ_CHECK(port_ > 0);
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() { srv_.stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  void Script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    answers_.assign(answers.begin(), answers.end());
    requests_.clear();
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace fuzz
