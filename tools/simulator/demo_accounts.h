#pragma once
// Demo accounts for the dev launcher: a stand-in Discord client serving the IPC socket, a
// stand-in steam.exe with the registry values and loginusers.vdf the Steam client leaves,
// and the fake Discord Social SDK placed beside the dev launcher binaries, so the demo
// can sign in end to end on this machine. Dev builds only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvane::sim {

struct DemoAccountsOptions {
    std::filesystem::path folder;  // where the stand-in programs and Steam's files go
    std::string discord_id = "123456789012345678";
    std::string discord_name = "ผู้เล่นทดสอบ";
    std::uint32_t steam_account = 1;  // ActiveUser
    std::string steam_name = "Demo Steam";
    // Folders of the launcher binaries that get the fake SDK beside them.
    std::vector<std::filesystem::path> launcher_dirs;
};

class DemoAccounts {
public:
    static Result<std::unique_ptr<DemoAccounts>> start(const DemoAccountsOptions& options);
    ~DemoAccounts();  // ends the stand-in programs and clears the Steam values
    DemoAccounts(const DemoAccounts&) = delete;
    DemoAccounts& operator=(const DemoAccounts&) = delete;

    // "key=value" lines describing what was set up, for the simulator's output.
    std::vector<std::string> describe() const;

private:
    DemoAccounts() = default;
    int m_discord_pid = -1;
    int m_steam_pid = -1;
    std::filesystem::path m_socket;
    std::filesystem::path m_steam_dir;
    std::string m_steam_id;
    std::vector<std::filesystem::path> m_sdk_copies;
};

// The launcher folders of this dev build, known when it was configured.
std::vector<std::filesystem::path> dev_launcher_dirs();

}  // namespace tolvane::sim
