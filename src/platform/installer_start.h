#pragma once
// Handing the launcher over to a release's installer. The installer outlives the
// launcher: it starts detached, outside any game job, with nothing inherited from the
// launcher but its environment.
//
// Linux: `<installer> --passive` in a new session (its own process group, so no game job
// reaches it), standard streams on /dev/null, no other descriptor inherited.
// Windows: `"<installer>" --passive` (it shows its progress and asks nothing), started
// breakaway from any job object; inside a job that forbids breakaway, inside that job. An
// installer that needs elevation is refused by Windows (ERROR_ELEVATION_REQUIRED): this
// launcher never asks for administrator rights on anyone's behalf.
#include <filesystem>

#include "base/result.h"

namespace tolvane::platform {

// Returns once the installer has been started; failure texts are system error texts.
Status start_installer_detached(const std::filesystem::path& installer);

// The file name ending an installer must carry to be started here: ".exe" on Windows
// (CreateProcess runs nothing else), ".run" on Linux.
const char* installer_file_extension();

}  // namespace tolvane::platform
