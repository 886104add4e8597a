/*
 * Context is backed by a shared State that holds the cancel flag, the inherited deadline, weak
 * links to children and the cancel callbacks. Cancel sets the flag once under mu, wakes WaitFor
 * sleepers, runs the callbacks and then cancels each child that still exists. A deadline never
 * sets the flag: Err compares the clock with it on every call.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace core {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  // Held while callbacks run, so that a Registration being destroyed waits for its callback to end.
  std::mutex callback_mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;

  // The flag, children and callbacks are taken under mu, but callbacks and child cancels run after
  // it is released, so they may call into this context; a second call returns at the first check.
  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    {
      std::lock_guard run(callback_mu);
      for (auto& [id, fn] : cbs) fn();
    }
    // Children are held weakly, so a child nobody holds any longer is skipped rather than kept
    // alive by its parent.
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  bool parent_cancelled;
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
    parent_cancelled = s_->cancelled;
    if (!parent_cancelled) {
      // Drop entries of children that are gone so long-lived parents do not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // The new child is not yet shared, so no lock is needed. A child of a cancelled parent is not
  // linked, because that parent's Cancel will not run again.
  if (parent_cancelled) child->cancelled = true;
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
  std::lock_guard lk(c.s_->mu);
  // The earlier of the inherited and the requested deadline wins, e.g. a parent at 30ms and t at
  // 1h leaves 30ms.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { s_->Cancel(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  // Sleeps until the deadline or the end of d, whichever is earlier; waking at the deadline
  // returns false because the context is then done.
  bool deadline_first = s_->deadline && *s_->deadline < until;
  auto limit = deadline_first ? *s_->deadline : until;
  s_->cv.wait_until(lk, limit, [&] { return s_->cancelled; });
  if (s_->cancelled) return false;
  return !deadline_first;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  // Already cancelled: fn runs at once without mu held, and the empty Registration (id 0)
  // unregisters nothing.
  if (s_->cancelled) {
    lk.unlock();
    fn();
    return {};
  }
  auto id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return Registration(s_, id);
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  // Ids start at 1, so 0 marks an empty or moved-from handle; a state that is already gone has
  // nothing to erase.
  if (auto s = s_.lock()) {
    std::lock_guard run(s->callback_mu);
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
}

}  // namespace core
