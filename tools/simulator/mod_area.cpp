/*
 * Puts the mod area on the community server: a manifest route, one download route per catalog
 * file, and the enroll, leave and status actions. Each action is wrapped in activated_only and
 * hands the caller's session token to the shared SimQueue. The handlers capture the catalog and
 * queue shared pointers, so both stay alive after add_mod_area returns.
 */
#include "areas.h"

namespace tolvane::sim {

namespace {
// Queue answers are status answers; the launcher also reads "connected".
test::ServerResponse status_answer(Json j) {
    // Adds connected=false only when the queue answer lacks the flag, and always answers with
    // status 200.
    if (!j.contains("connected")) j["connected"] = false;
    return test::json_answer(200, j);
}
}  // namespace

void add_mod_area(test::CommunityServer& server, std::shared_ptr<const ModCatalog> catalog,
                  std::shared_ptr<SimQueue> queue) {
    auto& http = server.http();
    http.route("GET", "/api/mods/v2", [catalog](const test::ReceivedRequest&) {
        test::ServerResponse r;
        r.headers = {{"Content-Type", "application/json"}};
        // The manifest is rebuilt from the catalog on every request.
        r.body = catalog->manifest_json();
        return r;
    });
    // Routes match whole paths, so each file gets its own.
    for (const auto& f : catalog->files()) {
        // Uses the same sha256 and name that file_body splits back out of the path; only files in
        // the catalog at this call get a route.
        const std::string path = "/api/mods/files/" + f.sha256 + "/" + f.name;
        http.route("GET", path, [catalog, path](const test::ReceivedRequest&) {
            test::ServerResponse r;
            r.headers = {{"Content-Type", "application/octet-stream"}};
            // The path was built from this file, so the lookup finds it; an empty body is only the
            // fallback.
            r.body = catalog->file_body(path).value_or(std::string());
            return r;
        });
    }
    server.on_action("enroll", activated_only([queue](test::ActionCall& c) {
                         return status_answer(queue->enroll(c.session.token));
                     }));
    server.on_action("leave", activated_only([queue](test::ActionCall& c) {
                         return status_answer(queue->leave(c.session.token));
                     }));
    server.on_action("status", activated_only([queue](test::ActionCall& c) {
                         return status_answer(queue->status(c.session.token));
                     }));
}

}  // namespace tolvane::sim
