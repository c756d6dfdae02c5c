#pragma once
// Simulator areas beyond the community server's own (launcher API, player count): each
// area is one file that adds its routes and signed-action answers to the server.
#include <memory>

#include "community_server/community_server.h"
#include "mod_routes.h"

namespace tolvane::sim {

// The mod manifest and files of `catalog`, and the queue actions "enroll", "leave" and
// "status" answered from `queue`.
void add_mod_area(test::CommunityServer& server, std::shared_ptr<const ModCatalog> catalog,
                  std::shared_ptr<SimQueue> queue);

}  // namespace tolvane::sim
