/*
 * Logs through one process-wide spdlog logger that writes each message, with a timestamp, to
 * stderr and to a capture sink, flushing after every message. A LogCapture registers its Impl with
 * that sink when built and removes it when destroyed. While registered, it collects the text of
 * every message logged from any thread, which Lines and Contains read back.
 */
#include "core/log.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace core {

struct LogCapture::Impl {
  // Guards lines, because the sink appends from logging threads while Lines reads.
  std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

// One permanent sink hands each message to the live captures, so captures can come and go while
// other threads log without touching the logger's sink list.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::mutex mu;
  std::vector<LogCapture::Impl*> captures;

 protected:
  // Holding mu through the whole fan-out keeps a capture from being removed and deleted
  // mid-append. Only the payload is stored, without the timestamp.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(mu);
    for (auto* c : captures) {
      std::lock_guard ck(c->mu);
      c->lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
  }
  void flush_() override {}
};

CaptureSink& Captures() {
  static CaptureSink sink;
  return sink;
}

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    // The no-op deleter stops the logger from deleting the function-local static sink.
    auto capture = std::shared_ptr<CaptureSink>(&Captures(), [](CaptureSink*) {});
    auto l = std::make_shared<spdlog::logger>(
        "cvb", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stderr_sink_mt>(), capture});
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

void LogLine(std::string_view message) { Logger().info("{}", message); }

LogCapture::LogCapture() : impl_(new Impl) {
  // Builds the logger if it does not exist yet, so the sink is attached before this capture
  // registers.
  Logger();
  std::lock_guard lk(Captures().mu);
  Captures().captures.push_back(impl_);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lk(Captures().mu);
    // Unregistering under the lock before the delete ensures the sink never writes into a freed
    // Impl.
    std::erase(Captures().captures, impl_);
  }
  delete impl_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy taken under the lock, so callers can read it while logging continues.
  return impl_->lines;
}

bool LogCapture::Contains(std::string_view needle) const {
  auto lines = Lines();
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.contains(needle); });
}

}  // namespace core
