// Runs an outside program to completion: started directly (no shell) with an argument vector and
// extra environment variables, standard input and output on the null device, standard error kept
// in memory (the last part of it, in whole lines), and killed together with everything it started
// when its Context ends. RunProcess may be called from many threads at once; each call owns its
// child and shares nothing with the others.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace platform {

struct Command {
  std::string Program;            // path of the executable; not looked up in PATH
  std::vector<std::string> Args;  // the arguments after the program's own name
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> Env;
  // Standard error beyond this many bytes keeps only its end; a chatty child cannot exhaust memory.
  std::size_t StderrLimit = 64 * 1024;
  // When set, called with each whole line of standard error as it arrives (without its line
  // feed), on one thread of the runner at a time, for callers that follow a child as it works.
  // Lines of kMaxStderrLine bytes or more are left out. The kept text above is unaffected.
  std::function<void(std::string_view line)> OnStderrLine;
};

inline constexpr std::size_t kMaxStderrLine = 64 * 1024;

struct ProcessResult {
  int ExitCode = -1;       // the status it exited with; -1 when a signal ended it
  int TermSignal = 0;      // the signal that ended it, or 0
  bool Killed = false;      // it was killed because its Context ended
  std::string StderrText;  // at most StderrLimit bytes, starting at the beginning of a line

  bool Succeeded() const { return ExitCode == 0; }
};

// Starts the program and waits for it. The error is for a child that could not be started
// (missing, not executable, or the Context had already ended); how it ended is in the result.
core::Result<ProcessResult> RunProcess(const core::Context& ctx, const Command& cmd);

// Success for exit status 0, otherwise an error saying how it ended ("exit status 3",
// "signal: killed"), for callers that treat any other end as a failure.
core::Status ExitError(const ProcessResult& result);

// The end of a stream in whole lines, at most `limit` bytes, kept as it arrives: the runners
// of every platform bound standard error with it. Not for concurrent use.
class TailLines {
 public:
  explicit TailLines(std::size_t limit) : limit_(limit) {}
  void Append(std::string_view chunk);
  // The kept text; it starts at the beginning of a line and holds no part of a line cut short.
  std::string Take();

 private:
  void Trim();
  std::size_t limit_;
  std::string buf_;
  bool skipping_ = false;  // inside a line whose beginning was dropped
};

// Splits a stream into lines as it arrives and hands each whole one to `onLine` (a trailing
// carriage return kept); a line of `maxLine` bytes or more is dropped whole. The runners of every
// platform feed Command::OnStderrLine with it. Not for concurrent use.
class LineFeed {
 public:
  LineFeed(std::function<void(std::string_view)> onLine, std::size_t maxLine)
      : onLine_(std::move(onLine)), maxLine_(maxLine) {}
  void Append(std::string_view chunk);
  // The end of the stream: a last line without a line feed is handed on too.
  void Finish();

 private:
  std::function<void(std::string_view)> onLine_;
  std::size_t maxLine_;
  std::string partial_;
  bool skipping_ = false;  // inside a line already too long
};

}  // namespace platform
