#pragma once
// Discord IPC frames over a Windows pipe handle, for the stand-ins that serve the pipe and the
// tests that play either end: opcode and length (little-endian), then the JSON payload.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::test {

inline std::string discord_frame(std::uint32_t opcode, std::string_view json) {
    std::string f(8, '\0');
    for (int i = 0; i < 4; ++i) {
        f[i] = char((opcode >> (8 * i)) & 0xFF);
        f[4 + i] = char((json.size() >> (8 * i)) & 0xFF);
    }
    return f.append(json);
}

inline bool read_exact(HANDLE h, char* out, DWORD size) {
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(h, out, size, &got, nullptr) || got == 0) return false;
        out += got;
        size -= got;
    }
    return true;
}

inline bool write_all(HANDLE h, const std::string& bytes) {
    DWORD put = 0;
    return ::WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
}

// The client's first frame, which must be a handshake (opcode 0) of at most 64 KiB: its
// payload, or nothing when the pipe ends first or the frame is anything else.
inline std::optional<std::string> read_handshake(HANDLE pipe) {
    char header[8];
    if (!read_exact(pipe, header, 8) || header[0] != 0) return std::nullopt;
    const std::uint32_t size = std::uint32_t(std::uint8_t(header[4])) | std::uint32_t(std::uint8_t(header[5])) << 8 |
                               std::uint32_t(std::uint8_t(header[6])) << 16 |
                               std::uint32_t(std::uint8_t(header[7])) << 24;
    std::string payload(size, '\0');
    if (size > 65536 || !read_exact(pipe, payload.data(), size)) return std::nullopt;
    return payload;
}

}  // namespace tolvane::test
