/*
 * Exercises probe_discord, which scans numbered IPC endpoints in the sandbox for a Discord client.
 * It handshakes with the application id, returns the signed-in user and keeps the connection in
 * the caller's DiscordLink for later calls. Each FakeDiscord serves one endpoint index with a
 * scripted reply and reports what it saw as text lines (handshake, recv, eof, no-handshake) read
 * through its process. While the link is alive, later probes read pending frames from it instead
 * of rescanning. A close, a bad frame or an unusable user drops the link, and the same call
 * rescans. Pings are answered with opcode 4 echoing the ping payload.
 */
#include <gtest/gtest.h>

#include "account_test_support.h"
#include "accounts/detect_accounts.h"
#include "accounts/discord_ipc.h"
#include "fixtures/nesting.h"
#include "platform/processes.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const std::string k_id_a = "111111111111111111";
const std::string k_id_b = "222222222222222222";

// Handshakes the fake client has seen since its output was last read.
int handshakes(FakeDiscord& d) {
    // Counts lines that begin with handshake; rfind at position 0 is a prefix test. Draining
    // consumes the lines, so each call counts only what is new.
    int n = 0;
    for (const auto& line : d.process().drain())
        if (line.rfind("handshake", 0) == 0) ++n;
    return n;
}

class DiscordPresence : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(ipc_dir);
        // Process names come from the real process table, so the fake client's image name decides
        // whether an endpoint counts as Discord.
        sources.processes = platform::make_proc_process_table();
        sources.discord_app_id = "1300000000000000000";
        sources.ipc_dirs = {ipc_dir};
    }
    // link persists in the fixture across calls, so a second probe reuses the connection made by
    // the first.
    std::optional<AccountInfo> probe(std::chrono::milliseconds limit = 2000ms) {
        return probe_discord(sources, limit, link);
    }

    Sandbox sb;
    std::filesystem::path ipc_dir = sb / "ipc";
    AccountSources sources;
    std::unique_ptr<DiscordLink> link;
};

TEST_F(DiscordPresence, ScansPastAbsentAndForeignEndpoints) {
    // 0 absent, 1 served by a program that is not Discord, 2 absent, 3 the client.
    FakeDiscord impostor(sb, ipc_dir, 1, discord_user(k_id_b), "ready", "Notepad.exe");
    FakeDiscord discord(sb, ipc_dir, 3, discord_user(k_id_a, "Player"));

    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Player"}));
    ASSERT_TRUE(link);
    // The impostor was connected to but never sent a handshake.
    EXPECT_EQ(impostor.process().wait_for("no-handshake"), "no-handshake");
    EXPECT_EQ(discord.process().wait_for("handshake"), R"(handshake {"v":1,"client_id":"1300000000000000000"})");
}

TEST_F(DiscordPresence, AcceptsEveryClientBuildIgnoringCase) {
    // Image names match case-insensitively across the stable, PTB and Canary builds. link.reset
    // makes each iteration scan from scratch.
    for (const char* image : {"discord.EXE", "DiscordPTB.exe", "DISCORDCANARY.EXE"}) {
        FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a), "ready", image);
        link.reset();
        EXPECT_TRUE(probe()) << image;
    }
}

TEST_F(DiscordPresence, AnswersPingDuringHandshake) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a), "ping,ready");
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Fake User"}));
    // The ping arrived before the ready reply and was answered with opcode 4 carrying the same
    // payload.
    EXPECT_EQ(discord.process().wait_for("recv"), R"(recv 4 {"nonce":"p1"})");
}

TEST_F(DiscordPresence, UnusableRepliesMoveOnToTheNextEndpoint) {
    struct Bad {
        const char* user;
        const char* steps;
    } bad[] = {
        {R"({"id":"1234567890123456","username":"short"})", "ready"},
        {R"({"id":"123456789012345678901","username":"long"})", "ready"},
        {R"({"id":"12345678901234567x","username":"letter"})", "ready"},
        {R"({"id":"123456789012345678"})", "close"},
        {R"({"id":"123456789012345678"})", "garbage"},
        {R"({"id":"123456789012345678"})", "none"},  // never answers: the limit ends the wait
    };
    // The good client sits at endpoint 9, so every bad one at endpoint 0 is tried first; 300 ms
    // bounds the wait on the one that never answers.
    FakeDiscord good(sb, ipc_dir, 9, discord_user(k_id_b, "Good"));
    for (const auto& b : bad) {
        FakeDiscord discord(sb, ipc_dir, 0, b.user, b.steps);
        link.reset();
        EXPECT_EQ(probe(300ms), (AccountInfo{k_id_b, "Good"})) << b.user << " " << b.steps;
    }
}

TEST_F(DiscordPresence, NoClientMeansNoAccountAndNoLink) {
    EXPECT_EQ(probe(), std::nullopt);
    EXPECT_FALSE(link);
}

TEST_F(DiscordPresence, KeptLinkFollowsUserUpdatesAndPings) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "Before"));
    ASSERT_TRUE(probe());

    // The update's blank name is passed over and fallback_name is used instead, read from the kept
    // link without a new handshake.
    discord.send_user_update(discord_user(k_id_a, "   ", "fallback_name"));
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "fallback_name"}));

    discord.send(encode_ipc_raw(k_ipc_ping, R"({"nonce":"again"})"));
    EXPECT_TRUE(probe());
    EXPECT_EQ(discord.process().wait_for("recv"), R"(recv 4 {"nonce":"again"})");

    // Unknown events and opcodes are ignored.
    discord.send(encode_ipc_raw(k_ipc_frame, R"({"evt":"ACTIVITY_JOIN","data":{}})") + encode_ipc_raw(7, "{}"));
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "fallback_name"}));
    EXPECT_EQ(handshakes(discord), 1);  // refreshed all along, never re-handshaken
}

TEST_F(DiscordPresence, PongEchoesThePingBytesUnchanged) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "Echo"));
    ASSERT_TRUE(probe());
    const std::string payload = R"({ "nonce" : "\u0041", "n": 1.50e0, "deep": [[[[]]]] })";
    discord.send(encode_ipc_raw(k_ipc_ping, payload));
    EXPECT_TRUE(probe());
    EXPECT_EQ(discord.process().wait_for("recv"), "recv 4 " + payload);
}

TEST_F(DiscordPresence, LargestPingOfNestedArraysDropsTheLinkOnly) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "Deep"));
    ASSERT_TRUE(probe());
    // The payload fills the 65536-byte limit with nesting alone, so it is decoded as invalid JSON.
    discord.send(encode_ipc_raw(k_ipc_ping, test::nested_arrays(k_ipc_max_payload)));
    // Reading it takes a few refreshes; then the stream is no longer trusted, so the link
    // is dropped and a fresh one handshaken. Nothing is echoed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Deep"}));
    EXPECT_EQ(discord.process().wait_for("eof"), "eof");
    EXPECT_EQ(discord.process().wait_for("handshake"), R"(handshake {"v":1,"client_id":"1300000000000000000"})");
    // No line may start with recv 4, because the oversized ping is never answered.
    for (const auto& line : discord.process().drain()) EXPECT_NE(line.rfind("recv 4", 0), 0u) << line;
}

TEST_F(DiscordPresence, TwoFramesInOneReadAndHalfAFrameKept) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "One"));
    ASSERT_TRUE(probe());
    auto update = [](const std::string& name) {
        return encode_ipc_raw(k_ipc_frame, R"({"cmd":"DISPATCH","data":)" + discord_user(k_id_a, name) +
                                               R"(,"evt":"CURRENT_USER_UPDATE"})");
    };

    discord.send(update("Two") + update("Three"));
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Three"}));

    const std::string four = update("Four");
    discord.send(four.substr(0, 20));
    // Only 20 bytes of the fourth frame have arrived, so the name stays Three and those bytes wait
    // in the link's buffer.
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Three"}));
    EXPECT_EQ(link->pending_bytes(), 20u);
    discord.send(four.substr(20));
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Four"}));
    EXPECT_EQ(link->pending_bytes(), 0u);
    EXPECT_EQ(handshakes(discord), 1);  // everything came over the first connection
}

TEST_F(DiscordPresence, LargestFrameAcceptedOneByteMoreDropsTheLink) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "Old"));
    ASSERT_TRUE(probe());

    // A CURRENT_USER_UPDATE padded to exactly 65536 payload bytes; reading it takes a few
    // refreshes of at most four reads each.
    std::string body = R"({"cmd":"DISPATCH","data":)" + discord_user(k_id_a, "Big") + R"(,"evt":"CURRENT_USER_UPDATE","pad":")";
    // The padding is sized so the whole body is exactly 65536 bytes, the largest accepted payload.
    body += std::string(65536 - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), 65536u);
    discord.send(encode_ipc_raw(k_ipc_frame, body));
    // Stops as soon as the name changes, after at most four refreshes.
    for (int i = 0; i < 4 && link->user().name != "Big"; ++i) ASSERT_TRUE(probe());
    EXPECT_EQ(link->user().name, "Big");
    EXPECT_EQ(handshakes(discord), 1);

    std::string over = encode_ipc_raw(k_ipc_frame, std::string(65537, ' '));
    // Only the header plus 100 bytes is sent, because the length 65537 alone makes the link drop
    // without waiting for the rest.
    discord.send(over.substr(0, 8 + 100));
    // Dropped, then the rescan in the same call handshakes afresh with the client.
    EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Old"}));
    EXPECT_EQ(discord.process().wait_for("eof"), "eof");
    EXPECT_EQ(discord.process().wait_for("handshake"), R"(handshake {"v":1,"client_id":"1300000000000000000"})");
}

TEST_F(DiscordPresence, BrokenLinkIsDroppedAndRescanned) {
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"close", encode_ipc_raw(k_ipc_close, R"({"code":1000})")},
        {"garbage", encode_ipc_raw(k_ipc_frame, "<html>")},
        {"unusable_update", encode_ipc_raw(k_ipc_frame, R"({"evt":"CURRENT_USER_UPDATE","data":{"id":"12"}})")},
    };
    for (const auto& c : cases) {
        FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_id_a, "Same"));
        link.reset();
        ASSERT_TRUE(probe());
        discord.send(c.bytes);
        EXPECT_EQ(probe(), (AccountInfo{k_id_a, "Same"})) << c.label;
        // The old connection was closed and a new one handshaken, within that one call.
        EXPECT_EQ(discord.process().wait_for("eof"), "eof") << c.label;
        EXPECT_EQ(discord.process().wait_for("handshake"), R"(handshake {"v":1,"client_id":"1300000000000000000"})")
            << c.label;
    }
}

TEST_F(DiscordPresence, RestartedClientIsFoundInTheSameDetection) {
    auto first = std::make_unique<FakeDiscord>(sb, ipc_dir, 0, discord_user(k_id_a, "Before"));
    ASSERT_TRUE(probe());
    // Destroying the fake stops the first client; the next probe finds its link dead and rescans
    // to endpoint 2.
    first.reset();  // the client exits
    FakeDiscord second(sb, ipc_dir, 2, discord_user(k_id_b, "After"));
    EXPECT_EQ(probe(), (AccountInfo{k_id_b, "After"}));

    // The fake hangs up its connection but keeps running, so the next probe reconnects to it.
    second.process().send_line("hangup");
    EXPECT_EQ(second.process().wait_for("done"), "done");
    EXPECT_EQ(probe(), (AccountInfo{k_id_b, "After"}));  // reconnected to the same client
}

}  // namespace
