#pragma once
// base64url (RFC 4648 section 5) without "=" padding: every binary value sent to the server.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict: only the URL-safe alphabet, no padding, no white space, and unused trailing bits
// zero, so every value has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace tolvane
