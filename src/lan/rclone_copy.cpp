#include "lan/rclone_copy.h"

#include "core/json.h"
#include "core/paths.h"
#include "lan/copy_options.h"
#include "lan/obscure.h"
#include "platform/process.h"

namespace lan {
namespace {

// Enough for hours of the tool's log at its default level, so that the statistics are read as
// from the whole output; a tool gone wild costs no more memory than this.
constexpr std::size_t kRcloneOutputLimit = 1024 * 1024;

}  // namespace

std::string remoteDestPath(const config::Folder& folder) {
  std::string elem = core::paths::BaseWindows(folder.Path);
  // A POSIX folder named "..\" has ".." for its last element by these rules; joined, it would
  // put the copy beside the destination rather than in it.
  if (elem == "." || elem == ".." || elem == "\\") return folder.DestPath;
  return core::paths::JoinPosix(folder.DestPath, elem);
}

std::string QuoteRemoteValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string GoDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d == 0ms) return "0s";
  // Appended piece by piece: GCC 12 at -O3 takes "text" + std::string for overlapping copies.
  if (d < 0ms) return std::string("-").append(GoDuration(-d));
  if (d < 1s) return fmt::format("{}ms", d.count());
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d % 1h);
  auto ms = (d % 1min).count();
  std::string secs = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = fmt::format("{:03}", ms % 1000);
    secs.append(".").append(frac, 0, frac.find_last_not_of('0') + 1);
  }
  if (h.count() > 0) return fmt::format("{}h{}m{}s", h.count(), m.count(), secs);
  if (m.count() > 0) return fmt::format("{}m{}s", m.count(), secs);
  return secs + "s";
}

core::Result<CopyOutcome> runRcloneCopy(const std::string& rclonePath, const core::Context& ctx,
                                        const config::Folder& folder, const std::string& host,
                                        const syncAuthorizeResponse& auth, const CopyOptions& options,
                                        std::chrono::milliseconds timeout) {
  auto obscured = obscurePassword(auth.Password);
  if (!obscured) {
    return core::Fail(core::Wrapf(obscured.error(), "could not prepare sync credential: {}", obscured.error()));
  }
  const std::string dest = fmt::format(":sftp,host={},port={},user={}:{}", QuoteRemoteValue(host),
                                       QuoteRemoteValue(std::to_string(auth.Port)),
                                       QuoteRemoteValue(auth.Username), remoteDestPath(folder));
  // At its default log level the tool writes no statistics line, so the next arguments ask for
  // one, and one every second while it copies. The remote is whole on the command line, so no
  // configuration file is read or written: the tool would otherwise rewrite the service
  // account's rclone.conf, with an fsync, for each thing it detects about the server. The
  // password goes in the environment, where other local users cannot read it.
  platform::Command cmd{
      rclonePath,
      {"copy", folder.Path, dest, "--create-empty-src-dirs", "--use-json-log", "--stats-log-level", "NOTICE",
       "--stats", "1s", "--config", ""},
      {{"RCLONE_SFTP_PASS", *obscured}},
      kRcloneOutputLimit,
  };
  std::ranges::move(CopyOptionArgs(options.BandwidthLimit, folder.Excludes), std::back_inserter(cmd.Args));
  if (options.OnStats) {
    cmd.OnStderrLine = [&options](std::string_view line) {
      if (auto stats = parseStatsLine(line)) options.OnStats(*stats);
    };
  }

  const auto copy_ctx = ctx.WithTimeout(timeout);
  auto run = platform::RunProcess(copy_ctx, cmd);
  auto ended = run ? platform::ExitError(*run) : core::Status(core::Fail(run.error()));
  if (!ended) {
    auto copy_err = copy_ctx.Err();
    if (copy_err && core::Is(*copy_err, core::ErrDeadlineExceeded) && !ctx.Done()) {
      return core::Fail(core::Errorf("sync timed out after {} — will retry", GoDuration(timeout)));
    }
    return core::Fail(core::Wrapf(ended.error(), "rclone copy failed: {}", ended.error()));
  }
  return parseRcloneStats(run->StderrText);
}

CopyOutcome parseRcloneStats(std::string_view output) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  CopyOutcome out;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.size() >= kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto j = core::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    auto stats = j->find("stats");
    if (stats == j->end() || !stats->is_object()) continue;
    CopyOutcome found;
    if (core::ObjectReader(*stats).Field("bytes", found.Bytes).Field("errors", found.Errors).Done()) out = found;
  }
  return out;
}

}  // namespace lan
