#pragma once
// The page and the icon, compiled into the program.
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::shell {

struct EmbeddedAsset {
    const char* name;  // "/index.html" for page files (the request path); "icon:…" for the shell's own
    const char* mime;
    const unsigned char* data;
    std::size_t size;
};

std::span<const EmbeddedAsset> embedded_assets();

inline const EmbeddedAsset* find_asset(std::string_view name) {
    for (const auto& a : embedded_assets())
        if (name == a.name) return &a;
    return nullptr;
}

}  // namespace tolvane::shell
