/*
 * Turns the copy tool's JSON statistics lines into CopyStats, keeps the latest stats of each
 * running copy in ProgressStore, and renders an entry as API JSON. The folder's copy calls Start,
 * then Update once per parsed line, then Finish. Every one of those calls that alters the map, and
 * every Changed call, raises a version counter under the one mutex and notifies the condition
 * variable. WaitChange sleeps on that condition variable until the counter moves away from the
 * caller's last seen value.
 */
#include "lan/progress.h"

#include <cmath>

namespace lan {
namespace {

// A count the tool reports; anything but a non-negative integer reads as unknown.
std::optional<std::int64_t> count(const core::Json& stats, const char* key) {
  // A missing key, a value of another type ("7", 1.5, null) and a negative number all give empty,
  // so one odd field never fails the whole line.
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// The tool reports totals of 0 before it has listed anything, so 0 here means not yet known rather
// than an empty copy.
std::optional<std::int64_t> positive(std::optional<std::int64_t> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

}  // namespace

std::optional<CopyStats> parseStatsLine(std::string_view line) {
  // A CRLF line would otherwise end in a stray carriage return that the JSON parser rejects.
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto j = core::ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto stats = j->find("stats");
  if (stats == j->end() || !stats->is_object()) return std::nullopt;
  CopyStats out;
  out.BytesDone = count(*stats, "bytes").value_or(0);
  // For example, totalBytes 0 or a missing key gives empty, while 9000000 gives 9000000.
  out.BytesTotal = positive(count(*stats, "totalBytes"));
  out.FilesDone = count(*stats, "transfers").value_or(0);
  out.FilesTotal = positive(count(*stats, "totalTransfers"));
  // Speed is fractional, so any number is accepted here and not only integers; -5, NaN or a
  // missing key leave Rate at 0.
  if (auto it = stats->find("speed"); it != stats->end() && it->is_number()) {
    double rate = it->get<double>();
    if (std::isfinite(rate) && rate > 0) out.Rate = rate;
  }
  // Unlike the totals, an ETA of 0 is kept; null or -1 give empty.
  out.ETASeconds = count(*stats, "eta");
  // Clamped before the narrowing cast, so a huge count becomes INT32_MAX instead of wrapping.
  out.Errors = static_cast<int>(std::min<std::int64_t>(count(*stats, "errors").value_or(0), INT32_MAX));
  return out;
}

core::OrderedJson ToJSON(const CopyProgress& p) {
  core::OrderedJson j;
  j["started_at"] = p.StartedAt;
  j["bytes_done"] = p.Stats.BytesDone;
  // Empty optionals add no key at all. The ordered JSON keeps keys in the order they are assigned.
  if (p.Stats.BytesTotal) j["bytes_total"] = *p.Stats.BytesTotal;
  j["files_done"] = p.Stats.FilesDone;
  if (p.Stats.FilesTotal) j["files_total"] = *p.Stats.FilesTotal;
  // Whole bytes per second: finer than that is noise, and it keeps unchanged rates equal.
  j["rate"] = std::llround(p.Stats.Rate);
  if (p.Stats.ETASeconds) j["eta_seconds"] = *p.Stats.ETASeconds;
  return j;
}

void ProgressStore::Start(const std::string& folderID, std::string startedAt) {
  std::lock_guard lk(mu_);
  // Replaces any entry already there, so a restarted copy begins again from zero stats.
  running_[folderID] = CopyProgress{std::move(startedAt), {}};
  bumpLocked();
}

void ProgressStore::Update(const std::string& folderID, const CopyStats& stats) {
  std::lock_guard lk(mu_);
  auto it = running_.find(folderID);
  // Both an unknown folder and a line equal to the stored one return before the bump, so the
  // version counts real changes only and waiters are not woken for repeats.
  if (it == running_.end() || it->second.Stats == stats) return;
  it->second.Stats = stats;
  bumpLocked();
}

void ProgressStore::Finish(const std::string& folderID) {
  std::lock_guard lk(mu_);
  // erase returns 0 for a folder that was not running, and that does not bump the version.
  if (running_.erase(folderID) > 0) bumpLocked();
}

void ProgressStore::Changed() {
  std::lock_guard lk(mu_);
  bumpLocked();
}

std::map<std::string, CopyProgress> ProgressStore::Snapshot() const {
  std::lock_guard lk(mu_);
  // The map is copied while the lock is held, so callers get a consistent view of every running
  // copy.
  return running_;
}

std::optional<CopyProgress> ProgressStore::Get(const std::string& folderID) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(folderID);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t ProgressStore::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}

std::uint64_t ProgressStore::WaitChange(const core::Context& ctx, std::uint64_t seen,
                                        std::chrono::milliseconds timeout) const {
  // Registered before the lock is taken: for a context already cancelled the callback runs at
  // once, on this thread. Taking the mutex in it orders the wake-up after the waiter's check.
  auto wake = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    // Notifying after the empty lock section means the waiter is either still before its predicate
    // check, and will see Done(), or already waiting, and will be woken.
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // The predicate is checked before any sleep, so a seen that is already stale or a cancelled
  // context returns at once. When the time-out passes, the result equals seen.
  cv_.wait_for(lk, timeout, [&] { return version_ != seen || ctx.Done(); });
  return version_;
}

// The caller must hold mu_. The counter and the notify belong to the same change that the caller
// made to the map.
void ProgressStore::bumpLocked() {
  ++version_;
  cv_.notify_all();
}

}  // namespace lan
