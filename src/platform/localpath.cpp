/*
 * Builds the Windows root list by probing each drive letter from A to Z through the caller's
 * exists function.
 */
#include "platform/localpath.h"

namespace platform::localpath {

std::vector<std::string> windowsDrives(const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> out;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string root = std::string(1, c) + ":\\";
    if (exists(root)) out.push_back(root);
  }
  return out;
}

}  // namespace platform::localpath
