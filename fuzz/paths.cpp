// The path rules applied to names from outside: local folder paths from requests, destination
// paths on LAN and WAN servers, folder listings from the console, and request paths. Input: a
// mode line, then parts cut by "\n%%\n" that the mode uses as paths.
#include "api/router.h"
#include "api/wan.h"
#include "core/paths.h"
#include "fuzz/fuzz.h"
#include "lan/rclone_copy.h"
#include "platform/localpath.h"
#include "wan/wan_sync.h"

namespace {

namespace paths = core::paths;

// A ".." element under either separator.
bool climbs(std::string_view p) { return wan::HasParentElement(p); }

void localPath(std::string_view p) {
  const std::string clean = platform::localpath::Clean(p);
  FUZZ_CHECK(platform::localpath::Clean(clean) == clean);
  FUZZ_CHECK(paths::CleanPosix(clean) == clean);
  if (platform::localpath::IsAbs(p)) {
    // An absolute path never climbs above the root once cleaned.
    FUZZ_CHECK(clean.starts_with('/'));
    FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
    for (std::string_view seg : {"/../", "/./", "//"}) FUZZ_CHECK(clean.find(seg) == std::string::npos);
    FUZZ_CHECK(!clean.ends_with("/..") && !clean.ends_with("/."));
    // Usable for Syncthing unless a control character or a ".." under "\\" rules rules it out.
    if (wan::UsableLocalPath(clean)) FUZZ_CHECK(!paths::HasControlChar(clean) && !climbs(clean));
  }
  const std::string base = platform::localpath::Base(clean);
  FUZZ_CHECK(!base.empty());
  if (base != "/") FUZZ_CHECK(base.find('/') == std::string::npos);
}

void windowsPath(std::string_view p) {
  const std::string clean = paths::CleanWindows(p);
  FUZZ_CHECK(paths::CleanWindows(clean) == clean);
  FUZZ_CHECK(clean.find('/') == std::string::npos);
  if (paths::IsAbsWindows(p)) FUZZ_CHECK(paths::IsAbsWindows(clean));
  const std::string base = paths::BaseWindows(p);
  FUZZ_CHECK(!base.empty());
  if (base != "\\") FUZZ_CHECK(base.find_first_of("/\\") == std::string::npos);
}

void requestPath(std::string_view p) {
  const std::string clean = api::CleanPath(p);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(api::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && clean.find("/./") == std::string::npos);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
}

// A LAN copy's destination: the local folder's last element under the destination path.
void lanDestination(std::string_view local, std::string_view dest) {
  config::Folder f;
  f.Path = std::string(local);
  f.DestPath = std::string(dest);
  const std::string remote = lan::remoteDestPath(f);
  // A destination without ".." keeps the copy inside it, whatever the local folder is called.
  if (dest.empty() || climbs(dest)) return;
  const std::string within = paths::CleanPosix(dest);
  const std::string landed = paths::CleanPosix(remote);
  bool inside = landed == within;
  if (within == ".") {
    inside = inside || (!landed.starts_with('/') && landed != ".." && !landed.starts_with("../"));
  } else {
    inside = inside || landed.starts_with(within == "/" ? within : within + "/");
  }
  FUZZ_CHECK(inside);
}

// A WAN backup's destination: volume, relative path and the local folder's name.
void wanDestination(std::string_view volume, std::string_view rel, std::string_view source) {
  const std::string name = paths::BaseWindows(source);
  const std::string joined = api::joinServerPath({volume, rel, name});
  if (joined.empty()) return;
  const char sep = api::WindowsServerPath(volume) ? '\\' : '/';
  const char other = sep == '/' ? '\\' : '/';
  // The separator written is the server's; a part's own separators are the request's checks.
  if (volume.find(other) == std::string_view::npos && rel.find(other) == std::string_view::npos &&
      name.find(other) == std::string_view::npos)
    FUZZ_CHECK(joined.find(other) == std::string::npos);
  FUZZ_CHECK(!joined.ends_with(sep));
}

// The console's folder listing of a server, reduced to folders under `parent`.
void listing(std::string_view text, std::string_view parent) {
  auto j = core::ParseJSON(text);
  if (!j) return;
  std::vector<api::beFile> files;
  if (!core::Decode(*j, files)) return;
  for (const auto& d : api::foldersOnly(files, parent)) {
    FUZZ_CHECK(!d.Name.starts_with('.'));
    if (!parent.empty() && !d.Name.empty()) FUZZ_CHECK(d.Path == paths::CleanPosix(d.Path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mode, rest] = fuzz::FirstLine(fuzz::View(data, size));
  auto parts = fuzz::Parts(rest, 3);
  auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  if (mode == "local") {
    localPath(part(0));
    // Joined paths come back clean; joining nothing to nothing gives nothing, not ".".
    const std::string joined = paths::JoinPosix(part(0), part(1));
    FUZZ_CHECK(joined.empty() ? part(0).empty() && part(1).empty() : joined == paths::CleanPosix(joined));
  } else if (mode == "windows") {
    windowsPath(part(0));
    (void)paths::JoinWindows(part(0), part(1));  // only that it returns
  } else if (mode == "request") {
    requestPath(part(0));
  } else if (mode == "lan") {
    lanDestination(part(0), part(1));
  } else if (mode == "wan") {
    wanDestination(part(0), part(1), part(2));
  } else if (mode == "listing") {
    listing(part(0), part(1));
  } else {
    localPath(rest);
    windowsPath(rest);
    requestPath(rest);
  }
  return 0;
}
