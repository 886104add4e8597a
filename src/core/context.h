// Context carries cancellation and an optional deadline down a call chain. Children derive from
// a parent: cancelling the parent cancels every child, and a child's deadline is never later than
// its parent's. All operations are safe to call from any thread; copies share the same state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace core {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Cancels this context and all its children. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(), otherwise nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to `d`; returns true when the whole time passed, false at once when the context ends.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` (on the cancelling thread) when the context is cancelled explicitly, or at once when
  // it already is. Deadlines do not trigger it: code that must react to a deadline waits on it.
  // The returned handle unregisters `fn` when destroyed.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  ~Registration();

 private:
  std::weak_ptr<State> s_;
  std::uint64_t id_ = 0;
};

}  // namespace core
