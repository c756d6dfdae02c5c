#pragma once
// Simulator areas beyond the community server's own (launcher API, player count): each
// area is one file that adds its routes and signed-action answers to the server.
#include <filesystem>
#include <memory>
#include <string>

#include "community_server/community_server.h"
#include "mod_routes.h"

namespace tolvane::sim {

// Like every other signed action, the queue and play actions are only for sessions whose
// activation succeeded; a launcher that acts too early must see it refused.
template <class Answer>
auto activated_only(Answer answer) {
    return [answer](test::ActionCall& c) {
        if (!c.session.activated) return test::json_answer(409, Json{{"error", "not_activated"}});
        return answer(c);
    };
}

// The mod manifest and files of `catalog`, and the queue actions "enroll", "leave" and
// "status" answered from `queue`.
void add_mod_area(test::CommunityServer& server, std::shared_ptr<const ModCatalog> catalog,
                  std::shared_ptr<SimQueue> queue);

// "/simulator/log": one line per signed action received, in order, "verified ACTION" or
// "refused ACTION", so end-to-end tests can check what the server saw.
void add_log_area(test::CommunityServer& server);

// /updates/launcher/latest.json and the installers named beside it in `folder` (a
// release folder as scripts/make-release.sh writes it). Without latest.json the server
// answers 404: no release published.
Status add_release_area(test::CommunityServer& server, const std::filesystem::path& folder);

// Writes a demo release of `version` into `folder`: a stand-in installer that leaves
// "installed.txt" beside itself, its signature by the dev updater key, and latest.json
// naming `origin`. `with_windows`: a Windows stand-in too, when makensis is there.
Status make_demo_release(const std::filesystem::path& folder, const std::string& version, const std::string& origin,
                         bool with_windows = true);

}  // namespace tolvane::sim
