#include "syncthing/client.h"

#include <algorithm>

#include "syncthing/records.h"

namespace syncthing {

const core::Error ErrNotFound = core::Error::Sentinel("syncthing: not found");

namespace {

// An error answer is quoted up to this many bytes; the rest is not read.
constexpr std::size_t kErrorTextLimit = 512;
// Records are small; a larger success answer is refused rather than held in memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

std::shared_ptr<const core::HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<const core::HttpClient>(core::HttpClient::Options{.Timeout = timeout});
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The body as the request carries it. Text that is not valid UTF-8 (a folder path can hold any
// bytes) fails instead of being written with replacement characters, which would name a
// different folder.
core::Result<std::string> encodeBody(const core::OrderedJson& body) {
  try {
    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return core::Fail(core::Errorf("json: {}", what));
  }
  return core::EncodeJSON(body);
}

}  // namespace

Client Client::New(std::string_view baseURL, std::string apiKey, std::chrono::milliseconds timeout) {
  // One pool for the process, so that the fresh clients callers make still reuse connections.
  static const std::shared_ptr<const core::HttpClient> shared = newHttpClient(kRequestTimeout);
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return Client(std::string(baseURL), std::move(apiKey), timeout == kRequestTimeout ? shared : newHttpClient(timeout));
}

core::Status Client::send(const core::Context& ctx, std::string_view method, std::string_view path,
                          const Query& query, const std::optional<core::OrderedJson>& body,
                          const Decoder& into) const {
  core::HttpRequest req{std::string(method), baseURL_ + std::string(path), {{"X-API-Key", apiKey_}}, {}};
  if (!query.empty()) {
    Query sorted = query;
    std::ranges::stable_sort(sorted, {}, &Query::value_type::first);
    char sep = '?';
    for (const auto& [k, v] : sorted) {
      req.URL += sep + core::QueryEscape(k) + "=" + core::QueryEscape(v);
      sep = '&';
    }
  }
  if (body) {
    auto encoded = encodeBody(*body);
    if (!encoded) return core::Fail(core::Wrapf(encoded.error(), "syncthing {}: encode body: {}", path, encoded.error()));
    req.Body = std::move(*encoded);
    req.Headers.emplace_back("Content-Type", "application/json");
  }

  long status = 0;
  std::string text;
  bool tooLarge = false;
  bool stopped = false;  // this side ended the transfer: the rest of the body is not wanted
  auto onHeaders = [&](const core::HttpResponse& r) { status = r.Status; };
  auto sink = [&](std::string_view chunk) {
    const bool success = status >= 200 && status <= 299;
    if (status == 404 || (success && !into)) {
      stopped = true;
      return false;
    }
    const std::size_t limit = success ? kMaxAnswerBytes : kErrorTextLimit;
    text.append(chunk.substr(0, limit - text.size()));
    if (text.size() < limit) return true;
    tooLarge = success;
    stopped = !success;
    return false;
  };
  auto res = http_->Stream(ctx, req, onHeaders, sink);
  if (tooLarge) return core::Fail(core::Errorf("syncthing {}: answer too large", path));
  if (!res && !stopped) {
    // A broken error answer still reports its status with what arrived of its text.
    const bool errorStatus = status != 0 && status != 404 && (status < 200 || status > 299);
    if (!errorStatus) return core::Fail(core::Wrapf(res.error(), "syncthing {}: {}", path, res.error()));
  }
  if (res) status = res->Status;

  if (status == 404) return core::Fail(ErrNotFound);
  if (status >= 200 && status <= 299) return into ? into(text) : core::Status{};
  return core::Fail(core::Errorf("syncthing {}: status {}: {}", path, status, trimSpace(text)));
}

core::Result<std::string> Client::DeviceID(const core::Context& ctx) const {
  systemStatus st;
  auto s = send(ctx, "GET", "/rest/system/status", {}, std::nullopt, DecodeInto(st));
  if (!s) return core::Fail(s.error());
  return st.MyID;
}

}  // namespace syncthing
