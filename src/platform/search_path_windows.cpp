#include <windows.h>

#include "platform/search_path_windows.h"
#include "platform/utf16_windows.h"

namespace platform {

std::optional<std::string> SearchProgram(std::string_view name) {
  const std::wstring wide = Widen(name);
  std::wstring found(MAX_PATH, L'\0');
  // A buffer that is too small gets the size needed back; the second try fits unless the search
  // path changed in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return Narrow(found);
    }
    found.resize(n);
  }
  return std::nullopt;
}

}  // namespace platform
