// The desktop launcher: one window showing the page, a tray icon, one copy per user.
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/core.h"
#include "app/dispatcher.h"
#include "shell/common/assets.h"
#include "shell/common/desktop.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/instance_guard.h"
#include "shell/gtk/tray.h"

using namespace tolvane;
using namespace tolvane::shell;

namespace {

GdkPixbuf* load_icon() {
    const EmbeddedAsset* png = find_asset("icon:tolvane.png");
    if (!png) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, png->data, png->size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
    return icon;
}

struct InstanceWatch {
    InstanceGuard* guard;
    GtkShell* shell;
};

gboolean on_instance_request(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<InstanceWatch*>(data);
    // A later copy's arguments and working directory are of no interest: just show.
    if (w->guard->accept_show_requests()) w->shell->show_main_window();
    return G_SOURCE_CONTINUE;
}

#ifdef TOLVANE_DEV_BUILD
bool g_dev_connected = false;  // set by the window tests' stand-in for the server's report
#endif

}  // namespace

int main() {
    GtkShell shell;
    std::optional<InstanceGuard> guard;
    GdkPixbuf* icon = nullptr;
    InstanceWatch watch{nullptr, &shell};
    DesktopSteps steps;
    steps.claim_instance = [&]() -> Result<bool> {
        auto socket = instance_socket_path(instance_name());
        if (!socket) return socket.failure();
        auto claim = InstanceGuard::claim(socket.value());
        if (!claim) return claim.failure();
        if (!claim.value()) return false;  // the running copy was asked to show itself
        guard = std::move(*claim.value());
        return true;
    };
    steps.start_toolkit = [&]() -> Status {
        // Command-line arguments are ignored, GTK's own included.
        if (!gtk_init_check(nullptr, nullptr)) return fail("start Tavo Mirkel Launcher");
        g_set_prgname("tolvane-launcher");
        g_set_application_name(tolvane::k_product_name);
        icon = load_icon();
        if (!icon) return fail("launcher icon");
        gtk_window_set_default_icon(icon);
        // The web process starts up while the core is made; the window itself comes after,
        // once the record and the dispatcher exist.
        shell.start_page();
        return {};
    };
    steps.create_window = [&](DesktopCore& desktop) -> Status {
#ifdef TOLVANE_DEV_BUILD
        // Connected through the dev hook below, a game counts as running, as it would be.
        shell.set_close_check([&desktop] { return !g_dev_connected && desktop.may_close_at_once(); });
#else
        shell.set_close_check([&desktop] { return desktop.may_close_at_once(); });
#endif
        shell.create_window(desktop.dispatcher());
        watch.guard = &*guard;
        g_unix_fd_add(guard->fd(), G_IO_IN, on_instance_request, &watch);
#ifdef TOLVANE_DEV_BUILD
        // The window tests: SIGUSR2 acts as the server reporting the player connected.
        // Not SIGUSR1: the web engine's collector suspends threads with it, and a handler
        // of ours there leaves it waiting for ever with the UI thread blocked.
        g_unix_signal_add(
            SIGUSR2,
            +[](gpointer s) -> gboolean {
                g_dev_connected = true;
                static_cast<GtkShell*>(s)->hide_while_playing();
                return G_SOURCE_CONTINUE;
            },
            &shell);
#endif
        return {};
    };
    steps.create_tray = [&] {
        return create_tray(icon, [&shell] { shell.show_main_window(); }, [&shell] { shell.request_close(); });
    };
    steps.run_loop = [] { gtk_main(); };
    return run_desktop(shell, steps);
}
