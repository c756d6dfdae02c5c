#pragma once
// Paths to and from the program's UTF-8 text. A narrow string handed to
// std::filesystem::path is read in the ANSI code page on Windows, which turns Thai names
// into other names; char8_t text is UTF-8 on every system. On Linux both forms are the
// same bytes.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tolvane
