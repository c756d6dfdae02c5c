#pragma once
// The open connection to the local Discord client kept between detections, so a later
// check costs a few non-blocking reads instead of a new handshake.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/accounts.h"

namespace tolvane::platform {
class LocalPipe;
class ProcessTable;
}  // namespace tolvane::platform

namespace tolvane {

class DiscordLink {
public:
    DiscordLink(std::unique_ptr<platform::LocalPipe> pipe, std::string inbound, AccountInfo user);
    virtual ~DiscordLink();
    DiscordLink(const DiscordLink&) = delete;
    DiscordLink& operator=(const DiscordLink&) = delete;

    // Takes in what the client sent since the last call (at most four reads, never
    // waiting for more), answers Pings and follows user updates. False: the link is
    // finished (closed, broken, or the client sent something unusable) and must be
    // dropped.
    bool refresh();
    const AccountInfo& user() const { return m_user; }
    // Bytes of an incomplete frame waiting for the rest.
    std::size_t pending_bytes() const { return m_inbound.size(); }

private:
    std::unique_ptr<platform::LocalPipe> m_pipe;
    std::string m_inbound;
    AccountInfo m_user;
};

// Where Discord's IPC endpoints are looked for, and who may serve them.
struct DiscordEndpoints {
    std::vector<std::filesystem::path> dirs;
    const platform::ProcessTable* processes = nullptr;
    std::string app_id;  // decimal text, as sent in the handshake
};

// The image names of the three Discord desktop client builds.
inline constexpr const char* k_discord_images[] = {"Discord.exe", "DiscordPTB.exe", "DiscordCanary.exe"};

// Tries discord-ipc-0 … 9 in order; each endpoint must be served by a Discord client
// of this user's session and answer the handshake with READY and a usable user within
// `handshake_limit`. Null when none does.
std::unique_ptr<DiscordLink> connect_discord(const DiscordEndpoints& endpoints,
                                             std::chrono::milliseconds handshake_limit);

}  // namespace tolvane
