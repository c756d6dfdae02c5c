#include "platform/installer_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

extern char** environ;

namespace tolvane::platform {

const char* installer_file_extension() { return ".run"; }

Status start_installer_detached(const std::filesystem::path& installer) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail_os(files::os_error_text(rc), rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail_os(files::os_error_text(rc), rc);
    }
    int rc = 0;
    // The headless shell speaks on stdin/stdout; the installer must not write into that.
    for (int fd = 0; fd < 3 && rc == 0; ++fd)
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A new session is a new process group too: the game job's group ending cannot take
    // the installer along, and the launcher ending does not either.
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    std::string program = installer.string();
    std::string passive = "--passive";
    char* argv[] = {program.data(), passive.data(), nullptr};
    // ETXTBSY: a fork elsewhere in the process may still hold the fresh file open for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (rc == 0 || rc == ETXTBSY) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        if (rc != ETXTBSY) break;
        ::usleep(20'000);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail_os(files::os_error_text(rc), rc);
    return {};
}

}  // namespace tolvane::platform
