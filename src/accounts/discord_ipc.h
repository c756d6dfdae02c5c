#pragma once
// Wire format of the Discord desktop client's local IPC: opcode and payload length as
// little-endian 32-bit numbers, then that many bytes of compact JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/accounts.h"
#include "base/json.h"
#include "base/result.h"

namespace tolvane {

enum IpcOpcode : std::uint32_t {
    k_ipc_handshake = 0,
    k_ipc_frame = 1,
    k_ipc_close = 2,
    k_ipc_ping = 3,
    k_ipc_pong = 4,
};

inline constexpr std::uint32_t k_ipc_max_payload = 65536;
inline constexpr const char* k_ipc_too_large = "Discord IPC frame is too large";

struct IpcFrame {
    std::uint32_t opcode = 0;
    Json payload;
    // The payload bytes exactly as they came: a Pong echoes these, never a re-serialised copy.
    std::string raw;
};

// Any payload bytes, for peers that misbehave on purpose (tests).
std::string encode_ipc_raw(std::uint32_t opcode, std::string_view payload);
std::string encode_ipc_frame(std::uint32_t opcode, const Json& payload);

// Takes the first whole frame off the front of `buffer`. nullopt: only part of a frame
// (or nothing) is there yet, and the buffer is left as it was. A failure (too large, not
// JSON) means the stream can no longer be trusted.
Result<std::optional<IpcFrame>> take_ipc_frame(std::string& buffer);

// A Discord user object ("data" of CURRENT_USER_UPDATE, "data"."user" of READY): the id
// must be 17 to 20 ASCII digits; the name is the first usable of "global_name" and
// "username", cleaned.
std::optional<AccountInfo> parse_discord_user(const Json& user);

// True for a dispatch whose "evt" is `evt`.
bool is_ipc_event(const IpcFrame& frame, std::string_view evt);
// The user a READY dispatch names; nullopt for any other frame or an unusable user.
std::optional<AccountInfo> ready_user(const IpcFrame& frame);

}  // namespace tolvane
