// Pieces shared by the console operations' source files; not for use outside this module.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// The base address without its trailing "/" characters, ready for a path to be appended.
std::string trimBase(std::string_view base);

}  // namespace cloud
