// Plays the launcher handing over to its installer from wherever the test placed it (inside
// a job or not): starts INSTALLER as the updater does and exits 0, or with the system error
// code when the start failed.
//   installer_starter INSTALLER
#include <windows.h>

#include <filesystem>

#include "platform/installer_start.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return -1;
    auto started = tolvane::platform::start_installer_detached(std::filesystem::path(argv[1]));
    return started ? 0 : (started.os_code() ? started.os_code() : -2);
}
