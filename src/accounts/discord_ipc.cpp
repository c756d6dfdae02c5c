#include "accounts/discord_ipc.h"

#include "accounts/display_name.h"

namespace tolvane {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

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
    if (buffer.size() - 8 < length) return std::optional<IpcFrame>{};
    auto payload = parse_json(std::string_view(buffer).substr(8, length));
    if (!payload) return fail("Discord IPC frame is not valid JSON");
    buffer.erase(0, 8 + std::size_t(length));
    return std::optional<IpcFrame>{IpcFrame{opcode, std::move(*payload)}};
}

std::optional<AccountInfo> parse_discord_user(const Json& user) {
    if (!user.is_object() || !user.contains("id") || !user["id"].is_string()) return std::nullopt;
    const std::string& id = user["id"].get_ref<const std::string&>();
    if (id.size() < 17 || id.size() > 20) return std::nullopt;
    for (char c : id)
        if (c < '0' || c > '9') return std::nullopt;
    AccountInfo account{id, usable_name(user, "global_name")};
    if (!account.name) account.name = usable_name(user, "username");
    return account;
}

}  // namespace tolvane
