/*
 * Checks that text from other programs is valid UTF-8, then copies it scalar by scalar. C0 and C1
 * controls are dropped and the copy stops after 128 kept scalars. Trimming looks at Unicode white
 * space only to decide whether anything is left. next_scalar does no checking of its own, so every
 * caller validates first.
 */
#include "accounts/display_name.h"

#include <cstdint>

namespace tolvane {

namespace {

// Decodes one scalar value at `i` of valid UTF-8 and advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the continuation count: for example 0xE2 gives 2, and the mask 0x3F >> 2
    // = 0x0F keeps its low four bits.
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t c = b0 & (0x3F >> extra);
    ++i;
    // The `i < s.size()` guard keeps a cut-off sequence from reading past the end.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int extra;
        char32_t min;
        if (b0 >= 0xC2 && b0 <= 0xDF) extra = 1, min = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF) extra = 2, min = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4) extra = 3, min = 0x10000;
        else return false;
        // A lead with `extra` continuation bytes needs more than `extra` bytes from `i`; for 0xE2
        // with two bytes left, 2 <= 2 rejects it.
        if (s.size() - i <= std::size_t(extra)) return false;
        char32_t c = b0 & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + std::size_t(k)]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        // This rejects overlong forms (a value below `min`), values above U+10FFFF and surrogate
        // halves.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += std::size_t(extra) + 1;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_space(next_scalar(s, j))) break;
        start = j;
    }
    // When every scalar is space, `end` stays at `start` and the result is empty.
    std::size_t end = start;  // end of the last non-space character seen
    std::size_t i = start;
    while (i < s.size()) {
        if (!is_space(next_scalar(s, i))) end = i;
    }
    return s.substr(start, end - start);
}

std::optional<std::string> clean_display_name(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string kept;
    std::size_t count = 0;
    std::size_t i = 0;
    // `count` counts kept scalars, not bytes, so a 128-character limit can keep up to 512 bytes.
    while (i < text.size() && count < 128) {
        const std::size_t from = i;
        const char32_t c = next_scalar(text, i);
        // Skipped controls do not count toward the 128.
        if (is_control(c)) continue;
        kept.append(text.substr(from, i - from));
        ++count;
    }
    // The trimmed view only checks for content; the name is returned with its spaces untrimmed.
    if (trim_unicode_space(kept).empty()) return std::nullopt;
    return kept;
}

}  // namespace tolvane
