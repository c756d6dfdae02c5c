#pragma once
// Playing a granted slot against the simulator: "status" grants the slot after a short
// wait in the queue, "play" hands out a fresh one-time join link, and a stand-in game
// server on plain HTTP answers the launcher's GameInfo check and takes the ticket the
// stand-in ArcaneMP launcher presents, after which "status" reports the player connected.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "community_server/community_server.h"
#include "mod_routes.h"

namespace tolvane::sim {

struct PlayOptions {
    std::string game_host = "127.0.0.1";
    std::uint16_t game_port = 27016;  // 0: any free port (tests)
    std::chrono::milliseconds ready_after{3000};
};

class GameServerStandIn {
public:
    // Binds the game port; fails when it is taken.
    static Result<std::unique_ptr<GameServerStandIn>> start(test::CommunityServer& server,
                                                             std::shared_ptr<SimQueue> queue, PlayOptions options);
    ~GameServerStandIn();
    std::uint16_t port() const { return m_port; }

private:
    struct Player {
        std::chrono::steady_clock::time_point enrolled;
        std::string ticket;   // issued by "play", spent by the game server
        bool connected = false;
    };
    GameServerStandIn() = default;
    void serve();
    void answer(int fd);
    test::ServerResponse status(const std::string& token);

    PlayOptions m_options;
    std::shared_ptr<SimQueue> m_queue;
    int m_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::map<std::string, Player> m_players;  // by session token
    std::thread m_thread;
};

}  // namespace tolvane::sim
