#pragma once
// Paths as UTF-8 text and back, the same on every platform. On Windows a path is UTF-16 and
// the narrow std::filesystem conversions go through the ANSI code page, which loses Thai
// names; the u8 forms convert exactly.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// nullopt when the path has no UTF-8 form (on Windows, a name with a lone UTF-16
// surrogate). Elsewhere the bytes come back as they are; callers check them.
inline std::optional<std::string> path_to_utf8(const std::filesystem::path& p) {
    try {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tolvane
