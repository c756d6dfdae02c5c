#pragma once
// The start-up both desktop shells share, in its order: settings and the one HTTP client,
// then (once the shell holds the single-instance guard and has its toolkit up) the record
// and the dispatcher, then the window, the tray and last the background tick.
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "base/settings.h"
#include "base/ticker.h"
#include "core/core.h"
#include "net/http_client.h"

namespace tolvane::shell {

// A close from outside the page (the system's close, the tray's exit item): true when it may
// end the launcher at once, false when a game may be running and the page asks the player
// first. A record busy with a command counts as "may be running"; the page quits at once
// itself when it sees no game. Never waits for the Launcher lock.
bool may_close_at_once(Core& core);

// Writes `message` on standard error and ends the process with `code` at once.
[[noreturn]] void stop_start_up(const std::string& message, int code);

// The name the single-instance guard is kept under; a dev build takes
// TOLVANE_DEV_INSTANCE_NAME instead, so tests run their own copy beside the user's.
std::string instance_name();

struct DesktopStart {
    Settings settings;
    std::shared_ptr<HttpClient> http;
};

// The build's settings and the shared HTTP client; stops with the client's text and code
// 101 when the client cannot be built.
DesktopStart prepare_desktop();

// The record and the dispatcher behind one shell, and later the background tick.
class DesktopCore {
public:
    DesktopCore(const DesktopStart& start, ShellPort& shell);
    DesktopCore(const DesktopCore&) = delete;
    DesktopCore& operator=(const DesktopCore&) = delete;

    Core& core() { return m_core; }
    Dispatcher& dispatcher() { return m_dispatcher; }
    // After the window and the tray exist.
    void start_tick();
    bool may_close_at_once() { return shell::may_close_at_once(m_core); }

private:
    Core m_core;
    Dispatcher m_dispatcher;
    std::unique_ptr<Ticker> m_tick;
};

// One shell's steps, run by run_desktop in the order both shells share.
struct DesktopSteps {
    // Takes the single-instance guard; false when another copy runs and was asked to show
    // itself.
    std::function<Result<bool>()> claim_instance;
    // The toolkit and whatever of the shell's own the record needs (the page may start
    // loading here, so its web process starts up while the core is made).
    std::function<Status()> start_toolkit;
    std::function<Status(DesktopCore&)> create_window;
    std::function<Status()> create_tray;
    // Runs until the application ends.
    std::function<void()> run_loop;
};

// The guard first (a second copy ends with 0 having touched nothing of the launcher's),
// then the settings and the HTTP client, the toolkit, the record and the dispatcher, the
// window, the tray, the background tick and the loop. A failing step stops the process
// with its text and code 1; the HTTP client's with code 101.
int run_desktop(ShellPort& shell, const DesktopSteps& steps);

}  // namespace tolvane::shell
