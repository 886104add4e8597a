// Live progress of the LAN copies that are running: what the copy tool's statistics lines say,
// kept in memory per folder while its copy runs (never stored), and a change counter that
// readers can wait on. The folder loops write it; the API reads it and waits for changes. Every
// operation of ProgressStore is safe from any thread; one mutex guards the map and the counter
// and is never held across anything but the map's own work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"

namespace lan {

// One statistics line of the copy tool (its JSON log with a `stats` object). The totals grow
// while the tool is still listing the source; unknown ones (0 so far, or null) are empty.
struct CopyStats {
  std::int64_t BytesDone = 0;
  std::optional<std::int64_t> BytesTotal;
  std::int64_t FilesDone = 0;
  std::optional<std::int64_t> FilesTotal;
  double Rate = 0;  // bytes per second
  std::optional<std::int64_t> ETASeconds;
  int Errors = 0;

  bool operator==(const CopyStats&) const = default;
};

// The statistics of one log line, or nothing when the line is not JSON with a `stats` object.
std::optional<CopyStats> parseStatsLine(std::string_view line);

// A running copy: when it started and what its last statistics line said.
struct CopyProgress {
  std::string StartedAt;  // RFC 3339 in UTC
  CopyStats Stats;

  bool operator==(const CopyProgress&) const = default;
};

// The API's form: started_at, bytes_done, bytes_total, files_done, files_total, rate,
// eta_seconds, the unknown ones left out.
core::OrderedJson ToJSON(const CopyProgress& p);

class ProgressStore {
 public:
  // A copy of the folder started; its progress starts at zero.
  void Start(const std::string& folderID, std::string startedAt);
  // A statistics line of the folder's running copy (ignored when none runs).
  void Update(const std::string& folderID, const CopyStats& stats);
  // The folder's copy ended.
  void Finish(const std::string& folderID);

  // Something else about the folders changed (a status, a setting): wakes the waiters.
  void Changed();

  std::map<std::string, CopyProgress> Snapshot() const;
  std::optional<CopyProgress> Get(const std::string& folderID) const;

  // The change counter: it grows with every change above.
  std::uint64_t Version() const;
  // Waits until the counter differs from `seen`, `ctx` is cancelled, or `timeout` passes;
  // returns the counter then.
  std::uint64_t WaitChange(const core::Context& ctx, std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  void bumpLocked();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, CopyProgress> running_;
  std::uint64_t version_ = 0;
};

}  // namespace lan
