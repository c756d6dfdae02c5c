/*
 * Runs the start-up both desktop shells share and holds the core, dispatcher and tick it builds.
 * run_desktop calls the shell's steps in order and ends the process through stop_start_up at the
 * first failure.
 */
#include "shell/common/desktop.h"

#include <cstdio>
#include <cstdlib>

#include "app/session_ticker.h"
#include "app/startup.h"
#include "update/update_command.h"

namespace tolvane::shell {

// _Exit runs no atexit handlers or stream flushes, so stderr is flushed by hand first.
void stop_start_up(const std::string& message, int code) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

std::string instance_name() {
    std::string name = "tolvane-launcher";
#ifdef TOLVANE_DEV_BUILD
    // An unset or empty variable keeps the default name.
    if (const char* dev = dev_setting<BuildKind::dev>("TOLVANE_DEV_INSTANCE_NAME"); dev && *dev) name = dev;
#endif
    return name;
}

DesktopStart prepare_desktop() {
    DesktopStart start;
    start.settings = effective_settings(build_settings());
    auto http = build_http_client(start.settings);
    if (!http) stop_start_up(http.error(), 101);
    start.http = http.value();
    return start;
}

DesktopCore::DesktopCore(const DesktopStart& start, ShellPort& shell)
    : m_core(start.settings, platform_for_settings(start.settings), start.http, shell), m_dispatcher(m_core) {
    // The shell holds the single-instance guard by now, so no other copy is using the
    // downloads.
    tidy_update_files(m_core);
}

void DesktopCore::start_tick() {
    // A second call keeps the tick already running.
    if (!m_tick) m_tick = start_session_tick(m_core);
}

bool may_close_at_once(Core& core) {
    // Uses try_lock rather than waiting: state held by a command counts as a game that may run, so
    // the caller asks the page instead of blocking.
    auto l = core.state.try_lock();
    if (!l) return false;
    return !(*l)->game_job && !(*l)->canKill;
}

int run_desktop(ShellPort& shell, const DesktopSteps& steps) {
    auto claimed = steps.claim_instance();
    if (!claimed) stop_start_up(claimed.error(), 1);
    // False means another copy was asked to show itself, so this one ends with 0.
    if (!claimed.value()) return 0;
    const DesktopStart start = prepare_desktop();
    if (auto s = steps.start_toolkit(); !s) stop_start_up(s.error(), 1);
    DesktopCore desktop(start, shell);
    if (auto s = steps.create_window(desktop); !s) stop_start_up(s.error(), 1);
    if (auto s = steps.create_tray(); !s) stop_start_up(s.error(), 1);
    desktop.start_tick();
    steps.run_loop();
    shell.exit_application(0);
    return 0;  // not reached: the shells end the process there
}

}  // namespace tolvane::shell
