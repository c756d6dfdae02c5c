#pragma once
// The signed-in server session, kept only in memory.
#include <memory>
#include <optional>
#include <string>

#include "base/accounts.h"
#include "base/clock.h"
#include "server/url.h"

namespace tolvane {

class DeviceKey;

struct ServerSession {
    Url origin;          // the api origin parsed at sign-in
    std::string token;   // 43 bytes
    AccountInfo discord;
    AccountInfo steam;
    Instant heartbeat_due{};
    Instant status_due{};
    std::optional<Instant> game_started;
    std::shared_ptr<DeviceKey> key;
    bool join_armed = false;
};

}  // namespace tolvane
