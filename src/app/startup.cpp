/*
 * Builds the startup pieces: port text parsing, the platform with its chosen key storage, and the
 * HTTP client with any extra CA file.
 */
#include "app/startup.h"

#include "platform/key_storage.h"

namespace tolvane {

std::optional<std::uint16_t> parse_port_text(const char* v) {
    unsigned long port = 0;
    // An empty string is rejected because `digits` starts false.
    bool digits = *v != 0;
    for (const char* c = v; *c && digits; ++c) {
        digits = *c >= '0' && *c <= '9';
        // Accumulation stops once the value passes 65535, so long input cannot overflow: "700000"
        // stops at 70000 and is rejected.
        if (digits && port <= 65535) port = port * 10 + unsigned(*c - '0');
    }
    if (digits && port >= 1 && port <= 65535) return std::uint16_t(port);
    return std::nullopt;
}

platform::Platform platform_for_settings(const Settings& settings) {
    platform::Platform p = platform::host_platform();
    // Software storage replaces the host key storage and lives under the platform's local data
    // folder.
    if (settings.software_key_storage) p.keys = platform::make_software_key_storage(p.local_data_dir);
    return p;
}

Result<std::shared_ptr<HttpClient>> build_http_client(const Settings& settings) {
    HttpClientOptions o;
    o.extra_ca_file = settings.extra_ca_file;
    auto c = HttpClient::create(o);
    if (!c) return fail("start Windows HTTPS client");
    return c;
}

}  // namespace tolvane
