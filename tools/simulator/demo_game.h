#pragma once
// The game side of the demo: a stand-in game folder where the launcher's folder search
// finds it, and the stand-in ArcaneMP launcher registered for the `arcanemp` scheme in the
// registry stand-in. Dev builds only.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvane::sim {

class DemoGame {
public:
    // `session_seconds`: how long the stand-in ArcaneMP stays up once it has connected.
    static Result<std::unique_ptr<DemoGame>> start(const std::filesystem::path& folder, int session_seconds);
    ~DemoGame();  // removes the two registrations
    std::vector<std::string> describe() const;

private:
    DemoGame() = default;
    std::filesystem::path m_game;
    std::filesystem::path m_arcanemp;
};

}  // namespace tolvane::sim
