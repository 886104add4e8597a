// The built web UI carried inside the program: file names relative to the web root ("index.html",
// "assets/app-1234.js") mapped to their bytes. Immutable, so safe to read from any thread.
#pragma once

#include <map>
#include <string_view>

namespace web {

const std::map<std::string_view, std::string_view>& Files();

}  // namespace web
