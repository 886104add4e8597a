// The local API's own view of HTTP: one request as the server parsed it and one reply as a handler
// builds it. No HTTP library type appears outside the server's own files, so handlers and their
// tests depend on these two types alone.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace api {

// Header fields in the order they came or were set. Names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The first field of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The two ends of the TCP connection a request came on (numeric addresses), and whether the
// server's caller check (if it has one) let the account behind it in.
struct Peer {
  std::string RemoteAddr;
  std::uint16_t RemotePort = 0;
  std::string LocalAddr;
  std::uint16_t LocalPort = 0;
  bool TrustedCaller = true;
};

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the target's path, percent-decoded
  api::Headers Headers;
  std::string Body;
  api::Peer Peer;
  // Ends when the client disconnects or the server stops; handlers pass it (or a child of it) to
  // every call they make on the request's behalf.
  core::Context Ctx = core::Context::Background();

  std::string Header(std::string_view name) const { return Headers.Get(name); }
  bool HasHeader(std::string_view name) const { return Headers.Has(name); }
  // The first query parameter of that name, decoded as a form value ('+' is a space).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// Where a streaming reply writes its chunks.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends one chunk and returns once it is handed to the connection, so the client sees it at
  // once. False when the client has gone (nothing more will be sent).
  virtual bool Write(std::string_view data) = 0;
};

struct Reply {
  int Status = 200;
  api::Headers Headers;
  // The body: owned bytes, or a view of bytes that outlive every request (the embedded UI).
  std::string Body;
  std::string_view StaticBody;
  bool UseStatic = false;
  // When set, the status and headers go out first with chunked framing, then `stream` runs on the
  // handler's thread and writes the body piece by piece; the reply ends when it returns.
  std::function<void(ReplyWriter&)> Stream;

  void SetHeader(std::string_view name, std::string value) { Headers.Set(name, std::move(value)); }
  std::string Header(std::string_view name) const { return Headers.Get(name); }
  std::string_view BodyView() const { return UseStatic ? StaticBody : std::string_view(Body); }
};

// Percent-decodes `s`; with `plusIsSpace`, '+' reads as a space (form values). Malformed escapes
// stay as they are.
std::string DecodeURL(std::string_view s, bool plusIsSpace);

}  // namespace api
