// The public status area: GET /api/server/status, the player count.
#include "community_server/community_server.h"

namespace tolvane::test {

void add_status_routes(CommunityServer& server) {
    server.http().route("GET", "/api/server/status", [&server](const ReceivedRequest&) {
        if (auto s = server.take_scripted("status")) return *s;
        std::lock_guard l(server.mutex());
        ServerResponse r;
        r.status = server.population_status;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = server.population_body;
        return r;
    });
}

}  // namespace tolvane::test
