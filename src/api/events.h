// Server-sent event streams, the form in which long-running and live routes answer: the headers
// that keep proxies and browsers from buffering, then one event at a time, each handed to the
// connection at once. An EventSink belongs to the one handler thread that runs the stream.
#pragma once

#include <functional>
#include <string_view>

#include "api/http.h"
#include "core/json.h"

namespace api {

class EventSink {
 public:
  explicit EventSink(ReplyWriter& w) : w_(w) {}

  // "event: <event>\ndata: <data as JSON>\n\n". False once the client has gone; after that
  // nothing more is written.
  bool Send(std::string_view event, const core::Json& data);
  bool Send(std::string_view event, const core::OrderedJson& data);
  // ": <text>\n\n", which clients ignore: it keeps an idle connection known to be alive.
  bool Comment(std::string_view text);
  bool Gone() const { return gone_; }

 private:
  bool write(const std::string& frame);
  ReplyWriter& w_;
  bool gone_ = false;
};

// Makes `res` an event stream whose body is `body`, run on the handler's thread once the
// headers are out.
void StartEventStream(Reply& res, std::function<void(EventSink&)> body);

// A stream refused before it starts: one `error` event with {"error": message}, and the end.
void RefuseEventStream(Reply& res, std::string_view message);

}  // namespace api
