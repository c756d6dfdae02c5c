#pragma once
// Paths to and from the program's UTF-8 text. A narrow string handed to
// std::filesystem::path is read in the ANSI code page on Windows, which turns Thai names
// into other names. On Linux a path is the bytes of the text, unchanged.
//
// On Windows neither direction throws (the standard conversions do, on text read from
// other programs' files): malformed UTF-8 becomes U+FFFD, and an unpaired surrogate in a
// Windows name is written in the generalised form (WTF-8), which strict UTF-8 checks
// refuse and path_from_utf8 turns back into the same name.
//
// The Windows build refuses any other text<->path conversion in the program's libraries
// (cmake/check_path_text.sh), so these are the only ones.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

#ifdef _WIN32

inline std::filesystem::path path_from_utf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = byte(i);
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (byte(i + k) & 0xC0) == 0x80;
            c = (c << 6) | (byte(i + k) & 0x3F);
        }
        // Shortest form only, and nothing past U+10FFFF.
        static constexpr char32_t k_smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (c < k_smallest[length] || c > 0x10FFFF)) ok = false;
        if (!ok) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));  // an encoded lone surrogate comes back as itself
        }
        i += length;
    }
    return std::filesystem::path(std::move(out));
}

inline std::string path_to_utf8(const std::filesystem::path& p) {
    const std::wstring& w = p.native();
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

#else

inline std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

inline std::string path_to_utf8(const std::filesystem::path& p) { return p.native(); }

#endif

// A fixed component written in the source ("Phoenix", "logs"): built through the same
// conversion as any other text, so no narrow path is made anywhere in the program.
inline std::filesystem::path operator""_path(const char* text, std::size_t size) {
    return path_from_utf8(std::string_view(text, size));
}

}  // namespace tolvane
