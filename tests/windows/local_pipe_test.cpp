#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/local_pipe.h"
#include "windows/discord_frames.h"
#include "windows/pipe_fixture.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

std::string read_text(platform::LocalPipe& pipe, std::chrono::milliseconds wait) {
    std::array<std::uint8_t, 8192> buf;
    const auto r = pipe.read(buf, wait);
    EXPECT_EQ(r.status, platform::PipeRead::data);
    return std::string(reinterpret_cast<const char*>(buf.data()), r.status == platform::PipeRead::data ? r.size : 0);
}

platform::PipeRead read_status(platform::LocalPipe& pipe, std::chrono::milliseconds wait) {
    std::array<std::uint8_t, 64> buf;
    return pipe.read(buf, wait).status;
}

TEST(DiscordPipe, TheSearchedNamespaceIsThePipeRoot) {
    EXPECT_EQ(platform::discord_ipc_dirs(), std::vector<fs::path>{fs::path(L"\\\\.\\pipe\\")});
}

TEST(DiscordPipe, OpensTheNumberedPipeInTheFirstNamespaceThatServesItAndNamesItsServer) {
    TempFolder box;
    // A file of the same name in a folder is never opened as the endpoint.
    std::ofstream(box / L"discord-ipc-3") << "not a pipe";
    const fs::path empty_ns = private_pipe_namespace(), ns = private_pipe_namespace();
    PipeServer server(ns, 3);

    EXPECT_EQ(platform::open_discord_pipe(2, {ns}), nullptr);
    EXPECT_EQ(platform::open_discord_pipe(3, {box.root()}), nullptr);
    auto pipe = platform::open_discord_pipe(3, {box.root(), empty_ns, ns});
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->server_pid(), std::optional<std::uint32_t>(::GetCurrentProcessId()));

    // One instance, already taken: busy is "not this one", never a wait.
    EXPECT_EQ(platform::open_discord_pipe(3, {ns}), nullptr);
}

TEST(DiscordPipe, CarriesFramesBothWaysAndReportsTheEnd) {
    const fs::path ns = private_pipe_namespace();
    PipeServer server(ns, 0);
    auto pipe = platform::open_discord_pipe(0, {ns});
    ASSERT_TRUE(pipe);

    const std::string handshake = discord_frame(0, R"({"v":1,"client_id":"1234567890"})");
    ASSERT_TRUE(pipe->write_all(handshake, 2s));
    EXPECT_EQ(server.read(handshake.size()), handshake);

    EXPECT_EQ(read_status(*pipe, 0ms), platform::PipeRead::would_block);
    EXPECT_EQ(read_status(*pipe, 50ms), platform::PipeRead::would_block);

    const std::string ready = discord_frame(1, R"({"cmd":"DISPATCH","evt":"READY","data":{"user":{"username":"ผู้เล่น"}}})");
    server.write(ready);
    // Bytes that have arrived are returned even when the caller will not wait at all.
    EXPECT_EQ(read_text(*pipe, 0ms), ready);

    server.write(discord_frame(2, "{}"));
    server.close();
    EXPECT_EQ(read_text(*pipe, 0ms), discord_frame(2, "{}"));
    EXPECT_EQ(read_status(*pipe, 0ms), platform::PipeRead::closed);
    EXPECT_EQ(read_status(*pipe, 1s), platform::PipeRead::closed);
    EXPECT_FALSE(pipe->write_all(discord_frame(3, "{}"), 1s));
}

TEST(DiscordPipe, AWaitingReadTakesWhatArrivesDuringTheWait) {
    const fs::path ns = private_pipe_namespace();
    PipeServer server(ns, 9);
    auto pipe = platform::open_discord_pipe(9, {ns});
    ASSERT_TRUE(pipe);
    // The server answers only after the client asked, so the answer usually arrives
    // while the client's read is already waiting.
    const std::string pong = discord_frame(4, R"({"nonce":"p1"})");
    std::thread peer([&] {
        if (server.read(2) == "go") server.write(pong);
    });
    ASSERT_TRUE(pipe->write_all("go", 2s));
    EXPECT_EQ(read_text(*pipe, 10s), pong);
    peer.join();
}

TEST(DiscordPipe, AWriteThatCannotFinishGivesUpAtItsLimit) {
    const fs::path ns = private_pipe_namespace();
    PipeServer server(ns, 1, 1);
    auto pipe = platform::open_discord_pipe(1, {ns});
    ASSERT_TRUE(pipe);
    // The server never reads: the pipe's buffer fills and the rest must wait.
    const std::string big(4 << 20, 'x');
    EXPECT_FALSE(pipe->write_all(big, 200ms));
}

}  // namespace
