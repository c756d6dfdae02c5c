#include "app/startup.h"

#include <cstdlib>

namespace tolvane {

Settings effective_settings(Settings s) {
#ifdef TOLVANE_DEV_BUILD
    if (const char* v = std::getenv("TOLVANE_DEV_API_ORIGIN")) s.api_origin = v;
    if (const char* v = std::getenv("TOLVANE_DEV_CA_FILE")) s.extra_ca_file = v;
    // Parallel test runs each start their own stand-in game server.
    if (const char* v = std::getenv("TOLVANE_DEV_GAME_PORT")) {
        unsigned long port = 0;
        bool digits = *v != 0;
        for (const char* c = v; *c && digits; ++c) {
            digits = *c >= '0' && *c <= '9';
            if (digits && port <= 65535) port = port * 10 + unsigned(*c - '0');
        }
        if (digits && port >= 1 && port <= 65535) s.game_port = std::uint16_t(port);
    }
    if (const char* v = std::getenv("TOLVANE_DEV_UPDATER_PUBLIC_KEY")) s.updater_public_key = v;
#else
    s.extra_ca_file.clear();
#endif
    return s;
}

Result<std::shared_ptr<HttpClient>> build_http_client(const Settings& settings) {
    HttpClientOptions o;
    o.extra_ca_file = settings.extra_ca_file;
    auto c = HttpClient::create(o);
    if (!c) return fail("start Windows HTTPS client");
    return c;
}

}  // namespace tolvane
