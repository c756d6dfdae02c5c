#pragma once
// Insertion-ordered JSON: the snapshot and the API bodies are written member by member
// and the page and tests compare them byte for byte.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {
using Json = nlohmann::ordered_json;

// Parses one JSON value (surrounding white space allowed, nothing after it); nullopt on any fault.
inline std::optional<Json> parse_json(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Compact serialisation that never throws on invalid UTF-8 (replaced by U+FFFD).
inline std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace tolvane
