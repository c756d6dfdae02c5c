#pragma once
// Handing the launcher over to a release's installer. The installer outlives the
// launcher: it starts detached, outside any game job, with nothing inherited from the
// launcher but its environment.
//
// Linux: `<installer> --passive` in a new session (its own process group, so no game job
// reaches it), standard streams on /dev/null, no other descriptor inherited.
// Windows (filled by the Windows build): the installer in passive mode (it shows its
// progress and asks nothing), started breakaway from any job object.
#include <filesystem>

#include "base/result.h"

namespace tolvane::platform {

// Returns once the installer has been started; failure texts are system error texts.
Status start_installer_detached(const std::filesystem::path& installer);

}  // namespace tolvane::platform
