// What the local Discord client sends over its IPC endpoint: frames taken off the stream,
// READY and user updates read, Pings answered. The first input byte sets how many bytes
// each read hands over, so frames arrive split at every boundary.
#include <algorithm>
#include <span>

#include "accounts/discord_ipc.h"
#include "accounts/discord_link.h"
#include "fuzz_support.h"
#include "platform/local_pipe.h"

using namespace tolvane;

namespace {

class ScriptedPipe : public platform::LocalPipe {
public:
    ScriptedPipe(std::string_view in, std::size_t chunk, std::string& written)
        : m_in(in), m_chunk(chunk), m_written(written) {}
    std::optional<std::uint32_t> server_pid() const override { return 1; }
    platform::PipeReadResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        if (m_in.empty()) return {platform::PipeRead::would_block, 0};
        const std::size_t n = std::min({m_chunk, buffer.size(), m_in.size()});
        std::copy_n(m_in.begin(), n, buffer.begin());
        m_in.remove_prefix(n);
        return {platform::PipeRead::data, n};
    }
    bool write_all(std::string_view bytes, std::chrono::milliseconds) override {
        m_written.append(bytes);
        return true;
    }
    bool drained() const { return m_in.empty(); }

private:
    std::string_view m_in;
    std::size_t m_chunk;
    std::string& m_written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t(data[0]) * 64 + 1;
    const std::string_view stream = fuzzing::as_text(data + 1, size - 1);

    // Every frame as the stream carries it, and the Pongs those Pings call for.
    std::string buffer(stream);
    std::string expected_pongs;
    while (true) {
        auto frame = take_ipc_frame(buffer);
        if (!frame || !*frame) break;
        const IpcFrame& f = **frame;
        if (f.opcode == k_ipc_ping) expected_pongs += encode_ipc_raw(k_ipc_pong, f.raw);
        if (auto user = ready_user(f)) TOLVANE_FUZZ_CHECK(user->id.size() >= 17 && user->id.size() <= 20);
        if (f.payload.is_object()) {
            auto d = f.payload.find("data");
            if (d != f.payload.end()) (void)parse_discord_user(*d);
        }
    }

    // A kept link fed the same bytes answers exactly those Pings, with their bytes unchanged,
    // until it gives up on the stream.
    std::string written;
    auto pipe = std::make_unique<ScriptedPipe>(stream, chunk, written);
    ScriptedPipe* raw_pipe = pipe.get();
    DiscordLink link(std::move(pipe), {}, AccountInfo{"100000000000000001", std::nullopt});
    bool alive = true;
    while (alive && !raw_pipe->drained()) alive = link.refresh();
    if (alive) alive = link.refresh();
    TOLVANE_FUZZ_CHECK(expected_pongs.starts_with(written));
    if (alive) TOLVANE_FUZZ_CHECK(link.pending_bytes() <= 8 + k_ipc_max_payload);
    return 0;
}
