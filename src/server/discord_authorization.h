#pragma once
// What the Discord app hands back after the player approved the launcher (OAuth2 with PKCE);
// sent with the "activatesdk" action and covered by its signature.
#include <string>

namespace tolvane {

struct DiscordAuthorization {
    std::string code;
    std::string verifier;
    std::string redirect_uri;
};

}  // namespace tolvane
