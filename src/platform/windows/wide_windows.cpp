/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code page functions, each direction in two
 * passes: the first asks for the output length and the second fills a buffer of exactly that size.
 * UTF-8 input is checked strictly and any failure gives nullopt, while wide-to-UTF-8 conversion
 * reports failure as an empty string. The path helpers wrap these two.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace tolvane::platform::windows {

std::optional<std::wstring> utf8_to_wide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    // The API takes an int length, so longer input is refused rather than cut short.
    if (utf8.size() > std::size_t(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(std::size_t(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n) return std::nullopt;
    return out;
}

std::string wide_to_utf8(std::wstring_view wide) {
    // Empty input and input too long for an int both give an empty string, as a failed conversion
    // does.
    if (wide.empty() || wide.size() > std::size_t(INT_MAX)) return std::string();
    const int in = static_cast<int>(wide.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(std::size_t(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data(), n, nullptr, nullptr) != n) return std::string();
    return out;
}

std::optional<std::filesystem::path> path_from_utf8(std::string_view utf8) {
    auto wide = utf8_to_wide(utf8);
    if (!wide) return std::nullopt;
    return std::filesystem::path(std::move(*wide));
}

std::string path_to_utf8(const std::filesystem::path& p) { return wide_to_utf8(p.native()); }

}  // namespace tolvane::platform::windows
