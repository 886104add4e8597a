/*
 * Frames events in the server-sent-event format and writes each through a ReplyWriter.
 * StartEventStream sets the streaming headers and wraps `body` so that it runs with an EventSink
 * over the reply's writer. RefuseEventStream answers with one fixed error frame instead.
 */
#include "api/events.h"

#include <fmt/format.h>

#include "api/router.h"

namespace api {

bool EventSink::Send(std::string_view event, const core::Json& data) {
  return write(fmt::format("event: {}\ndata: {}\n\n", event, core::EncodeJSON(data)));
}

bool EventSink::Send(std::string_view event, const core::OrderedJson& data) {
  return write(fmt::format("event: {}\ndata: {}\n\n", event, core::EncodeJSON(data)));
}

bool EventSink::Comment(std::string_view text) { return write(fmt::format(": {}\n\n", text)); }

bool EventSink::write(const std::string& frame) {
  // The first failed Write latches gone_, so every later Send or Comment skips the writer and
  // returns false.
  if (!gone_) gone_ = !w_.Write(frame);
  return !gone_;
}

void StartEventStream(Reply& res, std::function<void(EventSink&)> body) {
  res.Status = 200;
  res.SetHeader("Content-Type", "text/event-stream");
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("Connection", "keep-alive");
  res.SetHeader("X-Accel-Buffering", "no");
  res.Stream = [body = std::move(body)](ReplyWriter& w) {
    EventSink sink(w);
    body(sink);
  };
}

void RefuseEventStream(Reply& res, std::string_view message) {
  // Status 200 with the event-stream type, so the body reads as one ordinary `error` event.
  res.Status = 200;
  SetBody(res, fmt::format("event: error\ndata: {}\n\n", core::EncodeJSON(core::Json{{"error", message}})),
          "text/event-stream");
}

}  // namespace api
