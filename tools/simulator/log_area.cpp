#include "areas.h"

namespace tolvane::sim {

void add_log_area(test::CommunityServer& server) {
    server.http().route("GET", "/simulator/log", [&server](const test::ReceivedRequest&) {
        test::ServerResponse r;
        r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        for (const auto& p : server.proofs())
            r.body += std::string(p.verified ? "verified " : "refused ") + p.action + "\n";
        return r;
    });
}

}  // namespace tolvane::sim
