// Text at the boundary of the Windows API. The program keeps all text, paths included, as UTF-8;
// the system's wide-character functions take and give UTF-16, and the narrow ones (and
// std::filesystem::path's narrow strings) would use the ANSI code page instead. Windows only; any
// thread may call these.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view s);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view w);

// The system's message for an error code of GetLastError, in UTF-8 and without the line end
// and final full stop; "error <code>" when the system has none. (std::system_category's
// messages come in the ANSI code page.)
std::string SystemErrorText(unsigned long code);

}  // namespace platform
