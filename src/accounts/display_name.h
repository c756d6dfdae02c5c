#pragma once
// Text helpers shared by the Discord and Steam probes: names come from other programs,
// so they are cleaned before the page or the server sees them.
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Drops C0/C1 control characters, keeps at most 128 characters, and gives nothing when
// what is left is only white space (or the text is not valid UTF-8).
std::optional<std::string> clean_display_name(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Trims Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tolvane
