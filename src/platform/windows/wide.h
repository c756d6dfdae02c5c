#pragma once
// Text crosses the Win32 boundary only through these conversions: the rest of the program
// holds UTF-8, Windows takes and gives UTF-16. A path is never built from a narrow string
// directly (the runtime would read it in the ANSI code page and lose Thai names).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform::windows {

// Fails (nullopt) on malformed UTF-8: a name that cannot be converted exactly must not
// silently name some other file, key or value.
std::optional<std::wstring> utf8_to_wide(std::string_view utf8);
// Unpaired surrogates, which Windows allows in names, become U+FFFD.
std::string wide_to_utf8(std::wstring_view wide);

// Paths from and to UTF-8 text. Malformed UTF-8 gives nullopt.
std::optional<std::filesystem::path> path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace tolvane::platform::windows
