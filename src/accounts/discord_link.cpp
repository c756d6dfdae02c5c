/*
 * Finds the Discord desktop client over its local IPC pipes and keeps a link that tracks the
 * signed-in user. connect_discord tries each numbered endpoint, checks that the serving process is
 * Discord, and handshakes until READY; the bytes left after READY seed the DiscordLink's buffer.
 * refresh then drains whatever has arrived without blocking, answers pings and applies user
 * updates. It returns false once the link should be dropped.
 */
#include "accounts/discord_link.h"

#include <array>

#include "accounts/discord_ipc.h"
#include "accounts/steam_account.h"
#include "platform/local_pipe.h"

namespace tolvane {

namespace {

using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock;

constexpr std::size_t k_scratch = 8192;
// Four non-blocking reads of up to 8192 bytes bound one refresh to 32768 new bytes; the rest waits
// for the next call.
constexpr int k_reads_per_refresh = 4;
// A Pong to a client that stopped reading must not hold the Launcher lock.
constexpr milliseconds k_pong_write_limit{2000};

milliseconds left_until(SteadyTime::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyTime::now());
    return left.count() > 0 ? left : milliseconds(0);
}

struct Handshaken {
    AccountInfo user;
    std::string rest;  // bytes that arrived after READY
};

std::optional<Handshaken> handshake(platform::LocalPipe& pipe, const std::string& app_id, milliseconds limit) {
    // One deadline covers the hello, any pongs and all reads, so a stream of pings cannot stretch
    // the limit.
    const auto deadline = SteadyTime::now() + limit;
    Json hello = Json::object();
    hello["v"] = 1;
    hello["client_id"] = app_id;
    if (!pipe.write_all(encode_ipc_frame(k_ipc_handshake, hello), left_until(deadline))) return std::nullopt;

    std::string inbound;
    std::array<std::uint8_t, k_scratch> scratch;
    while (true) {
        auto frame = take_ipc_frame(inbound);
        if (!frame) return std::nullopt;
        if (*frame) {
            // Pings before READY are answered with their own payload bytes; the first other frame
            // must be a READY with a usable user, or the handshake fails.
            if ((*frame)->opcode == k_ipc_ping) {
                if (!pipe.write_all(encode_ipc_raw(k_ipc_pong, (*frame)->raw), left_until(deadline)))
                    return std::nullopt;
                continue;
            }
            auto user = ready_user(**frame);
            if (!user) return std::nullopt;
            // Bytes already buffered past READY are handed on so the link parses them in its first
            // refresh.
            return Handshaken{std::move(*user), std::move(inbound)};
        }
        const milliseconds left = left_until(deadline);
        if (left.count() == 0) return std::nullopt;
        const auto r = pipe.read(scratch, left);
        if (r.status != platform::PipeRead::data) return std::nullopt;
        inbound.append(reinterpret_cast<const char*>(scratch.data()), r.size);
    }
}

bool served_by_discord(const platform::LocalPipe& pipe, const platform::ProcessTable* processes) {
    const auto pid = pipe.server_pid();
    if (!pid) return false;
    for (const char* image : k_discord_images)
        if (session_process_matches(processes, *pid, image)) return true;
    return false;
}

}  // namespace

DiscordLink::DiscordLink(std::unique_ptr<platform::LocalPipe> pipe, std::string inbound, AccountInfo user)
    : m_pipe(std::move(pipe)), m_inbound(std::move(inbound)), m_user(std::move(user)) {}

DiscordLink::~DiscordLink() = default;

bool DiscordLink::refresh() {
    std::array<std::uint8_t, k_scratch> scratch;
    for (int i = 0; i < k_reads_per_refresh; ++i) {
        const auto r = m_pipe->read(scratch, milliseconds(0));
        if (r.status == platform::PipeRead::would_block) break;
        // Any status other than data or would_block ends the link.
        if (r.status != platform::PipeRead::data) return false;
        m_inbound.append(reinterpret_cast<const char*>(scratch.data()), r.size);
    }
    while (true) {
        auto frame = take_ipc_frame(m_inbound);
        if (!frame) return false;
        // No whole frame is left, so the link is still good.
        if (!*frame) return true;
        const IpcFrame& f = **frame;
        // Frames other than user updates, pings and close are taken off the buffer and ignored.
        if (f.opcode == k_ipc_frame && is_ipc_event(f, "CURRENT_USER_UPDATE")) {
            auto user = f.payload.contains("data") ? parse_discord_user(f.payload["data"]) : std::nullopt;
            if (!user) return false;
            m_user = std::move(*user);
        } else if (f.opcode == k_ipc_ping) {
            if (!m_pipe->write_all(encode_ipc_raw(k_ipc_pong, f.raw), k_pong_write_limit)) return false;
        } else if (f.opcode == k_ipc_close) {
            return false;
        }
    }
}

std::unique_ptr<DiscordLink> connect_discord(const DiscordEndpoints& endpoints, milliseconds handshake_limit) {
    // Endpoints 0 through 9 are tried in order; the first that is served by Discord and completes
    // a handshake wins, and any failure moves on to the next.
    for (unsigned n = 0; n <= 9; ++n) {
        auto pipe = platform::open_discord_pipe(n, endpoints.dirs);
        if (!pipe) continue;
        // Nothing is written to an endpoint before its server is known to be Discord.
        if (!served_by_discord(*pipe, endpoints.processes)) continue;
        auto done = handshake(*pipe, endpoints.app_id, handshake_limit);
        if (!done) continue;
        return std::make_unique<DiscordLink>(std::move(pipe), std::move(done->rest), std::move(done->user));
    }
    return nullptr;
}

}  // namespace tolvane
