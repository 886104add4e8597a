// The process-wide logger: every line goes to standard error as "YYYY/MM/DD hh:mm:ss <message>"
// in local time. There are no levels; a message carries its level word ("warn: ") itself.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace core {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Collects the messages logged while it lives (in addition to standard error), for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace core
