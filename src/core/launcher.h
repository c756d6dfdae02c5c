#pragma once
// The one in-memory record of everything the launcher knows, and the lock around it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/discord_link.h"
#include "base/accounts.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/settings.h"
#include "platform/job.h"
#include "server/session.h"

namespace tolvane {

class HttpClient;
class ShellPort;

struct Launcher {
    // Display fields, copied into the snapshot.
    std::optional<AccountInfo> discord;
    std::optional<AccountInfo> steam;
    bool checkingApps = true;
    std::string state = "signedout";
    bool connected = false;
    bool canKill = false;
    std::uint64_t position = 0;
    std::string version = k_version;
    std::optional<std::string> gameAddress;
    std::optional<std::uint64_t> verifiedMods;
    std::optional<std::string> modBackup;
    std::optional<std::string> launchError;
    std::optional<std::string> error;

    // Internal fields; never leave the core.
    std::unique_ptr<platform::GameJob> game_job;
    std::unique_ptr<DiscordLink> discord_link;
    std::optional<ServerSession> session;
    DetectedAccounts detected;
    Instant next_account_check{};
    std::shared_ptr<HttpClient> client;
    // A sign-in attempt works without the lock; it may store its result only if no
    // sign-out bumped the generation meanwhile. While one runs, no other may start.
    bool sign_in_running = false;
    std::uint64_t sign_in_generation = 0;
};

struct LauncherSnapshot {
    std::optional<AccountInfo> discord;
    std::optional<AccountInfo> steam;
    bool checkingApps;
    std::string state;
    bool connected;
    bool canKill;
    std::uint64_t position;
    std::string version;
    std::optional<std::string> gameAddress;
    std::optional<std::uint64_t> verifiedMods;
    std::optional<std::string> modBackup;
    std::optional<std::string> launchError;
    std::optional<std::string> error;
};

LauncherSnapshot take_snapshot(const Launcher& l);
Json to_json(const LauncherSnapshot& s);

// Ends any game in the job, drops the session and returns to "signedout" with `message`.
void reset_signed_out(Launcher& l, std::optional<std::string> message, Instant now);
void apply_detected_accounts(Launcher& l, DetectedAccounts result);
// How long after the launch the game counts as connecting while the server has not
// reported it connected.
inline constexpr std::chrono::seconds k_connecting_window{90};
// `shell` may be null (no window to hide).
void apply_server_status(Launcher& l, const Json& status, ShellPort* shell, Instant now);

// The Launcher lock. Commands lock (and may wait); `snapshot` and the tick only try.
class LauncherGuard {
public:
    LauncherGuard(std::unique_lock<std::mutex> lock, Launcher& l) : m_lock(std::move(lock)), m_launcher(&l) {}
    Launcher& operator*() const { return *m_launcher; }
    Launcher* operator->() const { return m_launcher; }
    void unlock() { m_lock.unlock(); }
    void relock() { m_lock.lock(); }
    bool owns_lock() const { return m_lock.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
    Launcher* m_launcher;
};

class LauncherLock {
public:
    explicit LauncherLock(Launcher initial = {}) : m_launcher(std::move(initial)) {}
    LauncherGuard lock() { return LauncherGuard(std::unique_lock(m_mutex), m_launcher); }
    std::optional<LauncherGuard> try_lock() {
        std::unique_lock l(m_mutex, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return LauncherGuard(std::move(l), m_launcher);
    }

private:
    std::mutex m_mutex;
    Launcher m_launcher;
};

}  // namespace tolvane
