#pragma once
// OAuth2 authorization with PKCE through the Discord Social SDK: the player approves
// in the Discord app, the launcher gets a code, the code verifier and the redirect URI
// for the server to redeem.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/discord_sdk_api.h"
#include "base/result.h"
#include "server/discord_authorization.h"

namespace tolvane {

// Fixed-size result of the adapter; the caller zero-fills it first.
struct DiscordGrant {
    char code[513];          // NUL-terminated
    char verifier[129];      // NUL-terminated
    char redirect_uri[48];   // NUL-terminated
    std::int32_t error;      // the SDK's code when the status is 1, else 0
};

// Adapter status codes.
inline constexpr std::int32_t k_grant_ok = 0;
inline constexpr std::int32_t k_grant_sdk_failed = 1;
inline constexpr std::int32_t k_grant_timed_out = 2;
inline constexpr std::int32_t k_grant_unusable = 3;

inline constexpr std::chrono::milliseconds k_discord_approval_limit{120000};

// Drives one authorization on the calling thread, which may block for `wait_limit` plus
// one callback pump. Every SDK handle it makes is released exactly once; a callback that
// arrives after an abort writes into a holder nobody reads any more.
std::int32_t tolvane_discord_authorize(const DiscordSdk& sdk, std::uint64_t client_id, DiscordGrant* out,
                                       std::chrono::milliseconds wait_limit = k_discord_approval_limit);

// The vendor library's file name beside the program.
#ifdef _WIN32
inline constexpr const char* k_discord_sdk_file = "discord_partner_sdk.dll";
#else
inline constexpr const char* k_discord_sdk_file = "libdiscord_partner_sdk.so";
#endif

// Loads the SDK from the program's own folder and resolves every entry point used.
Result<DiscordSdk> load_discord_sdk(const std::filesystem::path& program_dir);

// Runs the adapter on a worker thread and turns its status into a value or the player's
// text. `client_id` is the application id as decimal text.
Result<DiscordAuthorization> authorize_with_discord(const std::filesystem::path& program_dir,
                                                    std::string_view client_id,
                                                    std::chrono::milliseconds wait_limit = k_discord_approval_limit);

}  // namespace tolvane
