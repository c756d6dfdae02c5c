// The launcher's Discord connection over real named pipes and the Toolhelp process table:
// only a pipe served by a Discord client of this session is spoken to.
#include <gtest/gtest.h>

#include "accounts/discord_link.h"
#include "platform/local_pipe.h"
#include "platform/windows/process_table_windows.h"
#include "windows/pipe_fixture.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// The Discord stand-in, running as Discord.exe and serving discord-ipc-N.
struct FakeDiscord {
    TempFolder box;
    fs::path ready = box / L"ready";
    std::unique_ptr<Started> process;

    FakeDiscord(const fs::path& ns, unsigned n) {
        const fs::path image = copy_helper(L"pipe_server", box / L"Discord" / L"Discord.exe");
        process = std::make_unique<Started>(
            image, L"\"" + ns.native() + L"\\discord-ipc-" + std::to_wstring(n) + L"\" \"" + ready.native() + L"\"");
        EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    }
};

TEST(DiscordPipeServer, OnlyADiscordClientOfThisSessionIsSpokenTo) {
    const fs::path ns = private_pipe_namespace();
    // Served by this test program, which is not Discord.
    PipeServer foreign(ns, 2);
    FakeDiscord discord(ns, 4);
    auto table = platform::make_toolhelp_process_table();

    auto link = connect_discord(DiscordEndpoints{{ns}, table.get(), "1234567890"}, 10s);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->user(), (AccountInfo{"123456789012345678", "Fake User"}));
    // The pipe before it was opened, found to be served by another program, and closed
    // without a byte written to it.
    EXPECT_TRUE(foreign.client_came_and_went());
    EXPECT_EQ(foreign.bytes_received(), 0u);
}

TEST(DiscordPipeServer, AProgramOfAnotherNameIsRefusedEvenWithTheRightProtocol) {
    const fs::path ns = private_pipe_namespace();
    TempFolder box;
    const fs::path ready = box / L"ready";
    Started impostor(copy_helper(L"pipe_server", box / L"DiscordHelper.exe"),
                     L"\"" + ns.native() + L"\\discord-ipc-0\" \"" + ready.native() + L"\"");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    auto table = platform::make_toolhelp_process_table();
    EXPECT_EQ(connect_discord(DiscordEndpoints{{ns}, table.get(), "1234567890"}, 2s), nullptr);
}

}  // namespace
