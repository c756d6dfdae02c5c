#pragma once
// Build-time configuration handed to the core. Nothing here is read from a file or the
// command line at run time; tests build their own value.
#include <cstdint>
#include <string>

#include "tolvane/version.h"

namespace tolvane {

struct Settings {
    std::string api_origin;          // empty in a release build without a configured server
    std::string game_host;           // game server address (IPv4, dotted)
    std::uint16_t game_port = 27016; // game server port; join links must name it
    std::string discord_app_id;      // Discord application id
    std::string proof_domain_tag;    // exactly 27 bytes, ends in '\n'
    std::string updater_public_key;  // minisign public key text
    std::string extra_ca_file;       // dev builds only: one more trusted CA (PEM); empty otherwise
    bool software_key_storage = false;  // dev builds only: this program's own key storage, not the system's
};

// The values this program was built with (generated from CMake cache variables).
Settings build_settings();

// k_version comes from the build (project version).
inline constexpr const char* k_product_name = "Tolvane ZU-ZU";
inline constexpr const char* k_app_identifier = "com.tavomirkelrp.launcher";
inline constexpr const char* k_user_agent = "TolvaneRPTH/0.1";

}  // namespace tolvane
