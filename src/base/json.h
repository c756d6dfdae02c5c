#pragma once
// Insertion-ordered JSON: the snapshot and the API bodies are written member by member
// and the page and tests compare them byte for byte.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside. Copying and serialising a
// value recurse once per level, so a peer's deeply nested document would end the process
// on stack overflow; nothing this launcher reads legitimately nests more than a few levels.
inline constexpr std::size_t k_json_max_depth = 64;

// True when no array or object in `text` opens deeper than `max_depth`, counting brackets
// outside strings. On malformed text it may count differently from the parser, but only
// after the point where the parser fails anyway.
inline bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Parses one JSON value (surrounding white space allowed, nothing after it); nullopt on any
// fault, including nesting deeper than k_json_max_depth, which is refused before anything
// is built.
inline std::optional<Json> parse_json(std::string_view text) {
    if (!json_depth_within(text, k_json_max_depth)) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Compact serialisation that never throws on invalid UTF-8 (replaced by U+FFFD).
inline std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace tolvane
