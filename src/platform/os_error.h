#pragma once
// The operating system's own error text, as shown inside Thai messages:
// "<system message> (os error N)". N is errno here and a Win32 error code on Windows.
#include <string>

namespace tolvane::platform {

std::string system_error_text(int code);
// ": " + system_error_text(code), appended right after a failing call's message.
std::string os_error_suffix(int code);

// Codes the core reports for failures it finds itself, in this platform's numbering
// (errno here, Win32 codes on Windows), so their text reads right on each.
extern const int k_os_invalid_argument;  // EINVAL / ERROR_INVALID_PARAMETER
extern const int k_os_not_supported;     // ENOSYS / ERROR_NOT_SUPPORTED

}  // namespace tolvane::platform
