#pragma once
// What every shell does before it serves the page: the settings this build carries, the
// one HTTP client, the host platform.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/build_kind.h"
#include "base/result.h"
#include "base/settings.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace tolvane {

// A port number in plain decimal digits, 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parse_port_text(const char* text);

// The settings a build of `kind` runs with. A dev build also honours
// TOLVANE_DEV_API_ORIGIN, TOLVANE_DEV_CA_FILE, TOLVANE_DEV_GAME_PORT and
// TOLVANE_DEV_UPDATER_PUBLIC_KEY from the environment, so tests and the demo can point it
// at a simulator and a game server on any loopback port and sign releases with keys they
// make, and TOLVANE_DEV_KEY_STORAGE=software, which keeps the device key in the program's
// own software storage where the system's cannot sign (Wine). A release build reads nothing
// from outside. A template, so that the dev build's tests can run the release form while a
// release program holds no environment reading (and cannot instantiate the dev form:
// dev_setting refuses to compile there).
template <BuildKind kind>
Settings settings_for_build(Settings s) {
    if constexpr (kind == BuildKind::dev) {
        if (const char* v = dev_setting<kind>("TOLVANE_DEV_API_ORIGIN")) s.api_origin = v;
        if (const char* v = dev_setting<kind>("TOLVANE_DEV_CA_FILE")) s.extra_ca_file = v;
        // Parallel test runs each start their own stand-in game server.
        if (const char* v = dev_setting<kind>("TOLVANE_DEV_GAME_PORT"))
            if (auto port = parse_port_text(v)) s.game_port = *port;
        if (const char* v = dev_setting<kind>("TOLVANE_DEV_UPDATER_PUBLIC_KEY")) s.updater_public_key = v;
        if (const char* v = dev_setting<kind>("TOLVANE_DEV_KEY_STORAGE"))
            s.software_key_storage = std::string_view(v) == "software";
    } else {
        s.extra_ca_file.clear();
        s.software_key_storage = false;
    }
    return s;
}

// The build settings as this build runs with them.
inline Settings effective_settings(Settings built) { return settings_for_build<k_build_kind>(std::move(built)); }

// This machine's platform seams, with the key storage the settings choose.
platform::Platform platform_for_settings(const Settings& settings);

// Fails with "start Windows HTTPS client" when the client cannot be built.
Result<std::shared_ptr<HttpClient>> build_http_client(const Settings& settings);

}  // namespace tolvane
