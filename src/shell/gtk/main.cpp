// The desktop launcher: one window showing the page, a tray icon, one copy per user.
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void stop(const std::string& message, int code) { stop_start_up(message, code); }

}  // namespace

int main() {
    const DesktopStart start = prepare_desktop();

    auto instance_socket = instance_socket_path(instance_name());
    if (!instance_socket) stop(instance_socket.error(), 1);
    auto claim = InstanceGuard::claim(instance_socket.value());
    if (!claim) stop(claim.error(), 1);
    if (!claim.value()) return 0;  // the running copy was asked to show itself
    InstanceGuard guard = std::move(*claim.value());

    // Command-line arguments are ignored, GTK's own included.
    if (!gtk_init_check(nullptr, nullptr)) stop("start Tavo Mirkel Launcher", 1);
    g_set_prgname("tolvane-launcher");
    g_set_application_name(tolvane::k_product_name);

    GdkPixbuf* icon = load_icon();
    if (!icon) stop("launcher icon", 1);
    gtk_window_set_default_icon(icon);

    // The web process starts up while the core is made; the window itself comes after,
    // once the record and the dispatcher exist.
    GtkShell shell;
    shell.start_page();
    DesktopCore desktop(start, shell);

    shell.create_window(desktop.dispatcher());

    InstanceWatch watch{&guard, &shell};
    g_unix_fd_add(guard.fd(), G_IO_IN, on_instance_request, &watch);
#ifdef TOLVANE_DEV_BUILD
    // The window tests: SIGUSR1 acts as the server reporting the player connected.
    g_unix_signal_add(
        SIGUSR1,
        +[](gpointer s) -> gboolean {
            static_cast<GtkShell*>(s)->hide_while_playing();
            return G_SOURCE_CONTINUE;
        },
        &shell);
#endif

    auto tray = create_tray(icon, [&shell] { shell.show_main_window(); }, [&shell] { shell.exit_application(0); });
    if (!tray) stop(tray.error(), 1);
    desktop.start_tick();

    gtk_main();
    shell.exit_application(0);
}
