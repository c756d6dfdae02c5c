#pragma once
#include <optional>
#include <string>

#include "base/json.h"

namespace tolvane {

// One account found on this machine: a Discord user id or a SteamID64, and a display name.
struct AccountInfo {
    std::string id;
    std::optional<std::string> name;  // at most 128 characters; absent when none is usable
    bool operator==(const AccountInfo&) const = default;
};

struct DetectedAccounts {
    std::optional<AccountInfo> discord;
    std::optional<AccountInfo> steam;
    bool operator==(const DetectedAccounts&) const = default;
};

inline Json to_json(const std::optional<AccountInfo>& a) {
    if (!a) return nullptr;
    Json j = Json::object();
    j["id"] = a->id;
    j["name"] = a->name ? Json(*a->name) : Json(nullptr);
    return j;
}

}  // namespace tolvane
