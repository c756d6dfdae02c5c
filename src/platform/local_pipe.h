#pragma once
// The client end of a local IPC endpoint served by another program of this user (on
// Windows a named pipe \\.\pipe\<name>, opened overlapped with identification-only
// impersonation; on Linux a Unix stream socket). Reads and writes never wait longer
// than asked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

enum class PipeRead { data, would_block, closed, error };

struct PipeReadResult {
    PipeRead status = PipeRead::error;
    std::size_t size = 0;  // bytes placed in the buffer when status is data
};

class LocalPipe {
public:
    virtual ~LocalPipe() = default;
    // Process id of the program serving the endpoint; nullopt when it cannot be told.
    virtual std::optional<std::uint32_t> server_pid() const = 0;
    // Waits up to `wait` for data (zero: do not wait at all).
    virtual PipeReadResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
    // Writes everything or fails; gives up after `limit`.
    virtual bool write_all(std::string_view bytes, std::chrono::milliseconds limit) = 0;
};

// Folders searched for Discord's IPC sockets, in order: $XDG_RUNTIME_DIR, $TMPDIR, /tmp
// (relative or empty values are ignored). On Windows the one pipe namespace \\.\pipe\;
// a folder outside it is skipped.
std::vector<std::filesystem::path> discord_ipc_dirs();

// Opens "discord-ipc-<n>" in the first folder that has a listening endpoint; null when
// none is there, it is busy, or access is denied.
std::unique_ptr<LocalPipe> open_discord_pipe(unsigned n, const std::vector<std::filesystem::path>& dirs);

}  // namespace tolvane::platform
