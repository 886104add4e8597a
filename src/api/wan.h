// Pieces of the WAN backup endpoints that stand on their own: the console's folder listings
// reduced to folders, and destination paths on a backup server, whose rules follow the server's
// own way of writing paths (Windows or slash-separated). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace api {

// One entry of the console's folder listing of a server.
struct beFile {
  std::string Name;
  std::string Path;
  std::string Type;
};

// One folder as the web UI browses it.
struct dirOut {
  std::string Name;
  std::string Path;

  bool operator==(const dirOut&) const = default;
};

core::Status Decode(const core::Json& j, beFile& out);

// The entries of type "folder" (any letter case) whose names do not begin with ".", in order,
// each with `parent` and its name joined by "/" and cleaned as a slash-separated path.
std::vector<dirOut> foldersOnly(const std::vector<beFile>& files, std::string_view parent);

// Whether a destination that begins with this part is written the Windows way: a "\" anywhere,
// or ":" as its second character.
bool WindowsServerPath(std::string_view first);

// Joins path parts into one path on the server: leading and trailing "/" and "\" stripped from
// every part, empty parts dropped, joined with "\" when the first part (as given) is a Windows
// path and "/" otherwise; a first part that begins with "/" keeps one leading "/". Separators
// inside a part stay as they are.
std::string joinServerPath(const std::vector<std::string_view>& parts);

}  // namespace api
