#pragma once
// The operating system's own error text, as shown inside Thai messages:
// "<system message> (os error N)". N is errno here and a Win32 error code on Windows.
#include <string>

namespace tolvane::platform {

std::string system_error_text(int code);
// ": " + system_error_text(code), appended right after a failing call's message.
std::string os_error_suffix(int code);

}  // namespace tolvane::platform
