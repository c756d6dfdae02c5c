#pragma once
// The start-up both desktop shells share, in its order: settings and the one HTTP client,
// then (once the shell holds the single-instance guard and has its toolkit up) the record
// and the dispatcher, then the window, the tray and last the background tick.
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "base/settings.h"
#include "base/ticker.h"
#include "core/core.h"
#include "net/http_client.h"

namespace tolvane::shell {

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

private:
    Core m_core;
    Dispatcher m_dispatcher;
    std::unique_ptr<Ticker> m_tick;
};

}  // namespace tolvane::shell
