#pragma once
// What every shell does before it serves the page: the settings this build carries, the
// one HTTP client, the host platform.
#include <memory>

#include "base/result.h"
#include "base/settings.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace tolvane {

// The build settings; a dev build also honours TOLVANE_DEV_API_ORIGIN,
// TOLVANE_DEV_CA_FILE, TOLVANE_DEV_GAME_PORT and TOLVANE_DEV_UPDATER_PUBLIC_KEY from the
// environment so tests and the demo can point it at a simulator and a game server on any
// loopback port and sign releases with keys they make. A release build reads nothing from
// outside.
Settings effective_settings(Settings built);

// Fails with "start Windows HTTPS client" when the client cannot be built.
Result<std::shared_ptr<HttpClient>> build_http_client(const Settings& settings);

}  // namespace tolvane
