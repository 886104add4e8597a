/*
 * Runs HTTP requests through libcurl easy handles taken from a small pool. Stream fills a Transfer
 * record that the header, body and progress callbacks share during curl_easy_perform. Headers are
 * collected with lower-cased names, and the body goes either to the caller's sink or into a buffer
 * capped at MaxBody. The progress callback aborts on a stall or when the context ends. Afterwards
 * the handle goes back to the pool, and the curl code, context state and Transfer flags are turned
 * into one error that names the method and the URL without its query.
 */
#include "core/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

namespace core {
namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static, so curl_global_init runs once, when the first client is built, even
// under concurrent construction.
void EnsureCurlInit() { static GlobalInit init; }

// Points at Stream's locals, so it is valid only during that call's perform; last_byte starts at
// construction, so a stall is measured from the start of the request.
struct Transfer {
  const Context* Ctx;
  HttpResponse* resp;
  const std::function<void(const HttpResponse&)>* on_headers;
  const BodySink* sink;
  std::size_t MaxBody;
  CURL* curl;
  std::chrono::milliseconds StallTimeout;
  Context::Clock::time_point last_byte = Context::Clock::now();
  bool headers_done = false;
  bool too_large = false;
  bool sink_stopped = false;
  bool stalled = false;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = Context::Clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after 1xx or a followed redirect): forget earlier headers.
    t->resp->Headers.clear();
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends the headers, are ignored; names are
  // lower-cased for Header, and values are trimmed of spaces and the trailing CRLF.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->Headers.emplace_back(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_byte = Context::Clock::now();
  // The first body chunk arrives after the headers, so the status is read and on_headers runs here
  // once; replies without a body are handled after perform.
  if (!t->headers_done) {
    t->headers_done = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->resp->Status);
    if (t->on_headers && *t->on_headers) (*t->on_headers)(*t->resp);
  }
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_stopped = true;
      // Returning a count other than len makes libcurl abort with a write error; the flag lets
      // Stream report the real reason.
      return 0;
    }
    return len;
  }
  // Only buffered bodies are limited, and a sink accepts any amount; e.g. with MaxBody 10 and 8
  // bytes held, a 4-byte chunk is refused.
  if (t->resp->Body.size() + len > t->MaxBody) {
    t->too_large = true;
    return 0;
  }
  t->resp->Body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A StallTimeout of zero turns stall detection off; any non-zero return aborts the transfer.
  if (t->StallTimeout.count() > 0 && Context::Clock::now() - t->last_byte > t->StallTimeout) {
    t->stalled = true;
    return 1;
  }
  return t->Ctx->Done() ? 1 : 0;
}

// "60s" for whole seconds, else "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// Easy handles keep their connection caches; handing them out from a pool reuses connections.
// Only a few are kept idle: each holds descriptors and buffers, and a burst of concurrent
// requests (every folder loop asking the console at once) must not pin one per request for ever.
struct HttpClient::Pool {
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<CURL*> idle;

  // A reused handle is reset so that no option from an earlier request carries over, while its
  // connection cache is kept.
  CURL* Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
};

HttpClient::HttpClient(Options opts) : opts_(opts), pool_(std::make_unique<Pool>()) { EnsureCurlInit(); }
HttpClient::~HttpClient() = default;

// Returns the first match and needs the name already in lower case; a missing header gives an
// empty string.
std::string HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : Headers) {
    if (k == lower_name) return v;
  }
  return {};
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  return Stream(ctx, req, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<void(const HttpResponse&)>& on_headers,
                                        const BodySink& sink) const {
  // Lower-cases the method and then capitalises its first letter, e.g. "POST" becomes "Post", for
  // error messages only.
  std::string method_word = req.Method;
  std::ranges::transform(method_word, method_word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!method_word.empty()) method_word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(method_word[0])));
  auto fail = [&](const std::string& reason) {
    return Errorf("{} \"{}\": {}", method_word, RedactURL(req.URL), reason);
  };
  // A context that is already done fails before any handle is taken; the error wraps ErrCanceled
  // or ErrDeadlineExceeded, so Is still finds it.
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "{}", fail(err->message()).message()));

  HttpResponse resp;
  CURL* c = pool_->Take();
  if (c == nullptr) return Fail(fail("cannot start a transfer"));
  Transfer t{&ctx, &resp, &on_headers, &sink, opts_.MaxBody, c, opts_.StallTimeout};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to larger bodies; servers need not support it.
  headers = curl_slist_append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty string makes libcurl offer every encoding it supports and decode the reply, so OnBody
  // receives decompressed data.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (opts_.ReceiveBuffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(opts_.ReceiveBuffer));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.NoResend) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  // POST, PUT and PATCH always get a body, empty if need be; req.Body must stay alive until
  // perform returns, since libcurl reads it in place.
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  // The overall time-out is the client's, or the context's deadline when that comes first.
  long timeout_ms = static_cast<long>(opts_.Timeout.count());
  bool deadline_bound = false;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    // A deadline that has already passed still gives 1 ms, because 0 means no time-out to libcurl;
    // e.g. a client Timeout of 30000 ms with 500 ms left gives 500 and marks the limit as the
    // deadline's.
    left = std::max<long long>(left, 1);
    if (timeout_ms == 0 || left < timeout_ms) {
      timeout_ms = static_cast<long>(left);
      deadline_bound = true;
    }
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);

  CURLcode rc = curl_easy_perform(c);
  // On failure the status is read only if OnBody never read it; on success it is read again, which
  // covers HEAD and empty bodies.
  if (rc == CURLE_OK || !t.headers_done) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  // For replies without a body, on_headers runs here, once, and only on success.
  if (rc == CURLE_OK && !t.headers_done && on_headers) on_headers(resp);
  curl_slist_free_all(headers);
  pool_->Give(c);

  if (rc == CURLE_OK) return resp;
  // The causes are checked in order, the context first, so a cancel that ended the transfer
  // through the progress callback reports ErrCanceled rather than a curl code.
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "{}", fail(err->message()).message()));
  // libcurl's timer may fire a moment before the context sees its deadline pass.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound)
    return Fail(Wrapf(ErrDeadlineExceeded, "{}", fail(ErrDeadlineExceeded.message()).message()));
  if (t.too_large) return Fail(fail("answer too large"));
  if (t.sink_stopped) return Fail(fail("transfer stopped by the receiver"));
  if (t.stalled) return Fail(fail("no data received for " + DurationText(opts_.StallTimeout)));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(fail("request timed out"));
  return Fail(fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
}

namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every byte except the unreserved ones becomes %XX in upper-case hex, and in query mode a space
// becomes "+"; e.g. "a b/c" gives "a+b%2Fc" as a query and "a%20b%2Fc" as a path.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string RedactURL(std::string_view url) {
  // Keeps only what comes before the first "?" or "#", so queries and fragments stay out of
  // messages; a URL without either is returned whole.
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace core
