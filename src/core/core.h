#pragma once
// The shared objects of the process: settings, the platform seam, the one HTTP client,
// the Launcher lock with its record and the mod-operation lock.
#include <memory>
#include <mutex>

#include "core/launcher.h"
#include "base/settings.h"
#include "core/shell_port.h"
#include "platform/platform.h"

namespace tolvane {

class HttpClient;

class Core {
public:
    Core(Settings settings, platform::Platform platform, std::shared_ptr<HttpClient> http, ShellPort& shell);

    Instant now() const { return platform.clock->now(); }

    const Settings settings;
    platform::Platform platform;
    std::shared_ptr<HttpClient> http;
    ShellPort& shell;
    LauncherLock state;
    // Serialises game-folder, mod-file, mod-choice and self-replacement work. Always
    // taken before the Launcher lock, never after.
    std::mutex mod_operation;
};

}  // namespace tolvane
