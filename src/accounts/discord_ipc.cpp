/*
 * Encodes and decodes Discord IPC frames and reads user accounts out of their JSON payloads.
 * take_ipc_frame pulls whole frames off a growing byte buffer, and ready_user and
 * parse_discord_user turn READY and user objects into an AccountInfo with a cleaned name.
 */
#include "accounts/discord_ipc.h"

#include "accounts/display_name.h"

namespace tolvane {

namespace {

// Little-endian: 0x00000102 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Reads the first four bytes as little-endian; the caller guarantees at least four are there.
std::uint32_t get_u32(std::string_view s) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[std::size_t(i)]);
    return v;
}

std::optional<std::string> usable_name(const Json& user, const char* key) {
    if (!user.contains(key) || !user[key].is_string()) return std::nullopt;
    return clean_display_name(user[key].get_ref<const std::string&>());
}

}  // namespace

std::string encode_ipc_raw(std::uint32_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(8 + payload.size());
    put_u32(out, opcode);
    put_u32(out, std::uint32_t(payload.size()));
    out.append(payload);
    return out;
}

std::string encode_ipc_frame(std::uint32_t opcode, const Json& payload) {
    return encode_ipc_raw(opcode, dump_json(payload));
}

Result<std::optional<IpcFrame>> take_ipc_frame(std::string& buffer) {
    if (buffer.size() < 8) return std::optional<IpcFrame>{};
    const std::uint32_t opcode = get_u32(buffer);
    const std::uint32_t length = get_u32(std::string_view(buffer).substr(4));
    // Refused on the header alone, before waiting for (or buffering) the payload.
    if (length > k_ipc_max_payload) return fail(k_ipc_too_large);
    // The size check above guarantees at least 8 bytes, so the subtraction cannot wrap; with
    // length 100 and 60 bytes after the header, the buffer is kept for more.
    if (buffer.size() - 8 < length) return std::optional<IpcFrame>{};
    const std::string_view raw = std::string_view(buffer).substr(8, length);
    auto payload = parse_json(raw);
    if (!payload) return fail("Discord IPC frame is not valid JSON");
    IpcFrame frame{opcode, std::move(*payload), std::string(raw)};
    // The frame is removed only after parsing succeeds, so on failure the buffer still holds it.
    buffer.erase(0, 8 + std::size_t(length));
    return std::optional<IpcFrame>{std::move(frame)};
}

std::optional<AccountInfo> parse_discord_user(const Json& user) {
    if (!user.is_object() || !user.contains("id") || !user["id"].is_string()) return std::nullopt;
    const std::string& id = user["id"].get_ref<const std::string&>();
    if (id.size() < 17 || id.size() > 20) return std::nullopt;
    for (char c : id)
        if (c < '0' || c > '9') return std::nullopt;
    AccountInfo account{id, usable_name(user, "global_name")};
    // An unusable global_name falls back to username; when neither yields a name, the account
    // keeps its id with no name.
    if (!account.name) account.name = usable_name(user, "username");
    return account;
}

bool is_ipc_event(const IpcFrame& frame, std::string_view evt) {
    if (!frame.payload.is_object()) return false;
    auto it = frame.payload.find("evt");
    return it != frame.payload.end() && it->is_string() && it->get_ref<const std::string&>() == evt;
}

std::optional<AccountInfo> ready_user(const IpcFrame& frame) {
    if (frame.opcode != k_ipc_frame || !is_ipc_event(frame, "READY")) return std::nullopt;
    auto data = frame.payload.find("data");
    if (data == frame.payload.end() || !data->is_object()) return std::nullopt;
    auto user = data->find("user");
    if (user == data->end()) return std::nullopt;
    return parse_discord_user(*user);
}

}  // namespace tolvane
