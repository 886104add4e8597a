/*
 * Implements the line-aware buffers the process runners use for standard error, and the turning of
 * a process result into an error. TailLines keeps a bounded tail that always starts at the
 * beginning of a line, dropping any line whose start was lost up to its line feed. LineFeed splits
 * chunks into whole lines for a callback and drops lines that grow too long.
 */
#include "platform/process.h"

#include <fmt/format.h>

namespace platform {

void TailLines::Append(std::string_view chunk) {
  if (skipping_) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) return;
    // The rest of a line whose beginning was trimmed away is discarded, up to and including its
    // line feed.
    chunk.remove_prefix(nl + 1);
    skipping_ = false;
  }
  buf_.append(chunk);
  // Trimming only past twice the limit keeps the cost per byte constant.
  if (buf_.size() > 2 * limit_) Trim();
}

std::string TailLines::Take() {
  Trim();
  return std::move(buf_);
}

void TailLines::Trim() {
  if (buf_.size() <= limit_) return;
  // Example: with limit 10 and 25 bytes held, start is 15; unless byte 14 is a line feed, the cut
  // moves to just past the next one.
  std::size_t start = buf_.size() - limit_;
  if (buf_[start - 1] != '\n') {
    auto nl = buf_.find('\n', start);
    if (nl == std::string::npos) {
      // The kept part would begin inside its only, unfinished line.
      buf_.clear();
      skipping_ = true;
      return;
    }
    start = nl + 1;
  }
  buf_.erase(0, start);
}

void LineFeed::Append(std::string_view chunk) {
  // Without a callback nothing is buffered at all.
  if (!onLine_) return;
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!skipping_) {
      // The check counts the whole line so far: with maxLine 10, pieces of 6 and 4 bytes reach 10
      // and drop the line.
      if (partial_.size() + piece.size() >= maxLine_) {
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    // A line feed ends the line. A skipped line is not handed on, and the next line starts fresh.
    if (!skipping_) onLine_(partial_);
    partial_.clear();
    skipping_ = false;
  }
}

void LineFeed::Finish() {
  if (onLine_ && !skipping_ && !partial_.empty()) onLine_(partial_);
  partial_.clear();
  skipping_ = false;
}

namespace {

// The names Go's os/exec prints, so that messages read the same on every platform.
std::string signalName(int sig) {
  switch (sig) {
    case 1: return "hangup";
    case 2: return "interrupt";
    case 6: return "aborted";
    case 9: return "killed";
    case 11: return "segmentation fault";
    case 13: return "broken pipe";
    case 15: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

core::Status ExitError(const ProcessResult& result) {
  if (result.Succeeded()) return {};
  // A signal is checked before the exit code, which is -1 in that case.
  if (result.TermSignal != 0) return core::Fail(core::Errorf("signal: {}", signalName(result.TermSignal)));
  return core::Fail(core::Errorf("exit status {}", result.ExitCode));
}

}  // namespace platform
