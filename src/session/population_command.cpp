#include "session/session_commands.h"
#include "server/api_client.h"

namespace tolvane {

// Takes no lock: the page's player count must answer while another command holds the
// Launcher lock.
CommandResult cmd_server_population(Core& core, const Json&) {
    if (!core.http) {
        // Without a client nothing can be sent; the origin check still comes first.
        if (auto origin = parse_api_origin(core.settings.api_origin); !origin) return origin.failure();
        return fail("อ่านจำนวนผู้เล่นไม่ได้");
    }
    auto population = fetch_population(*core.http, core.settings.api_origin);
    if (!population) return population.failure();
    return population->to_json();
}

}  // namespace tolvane
