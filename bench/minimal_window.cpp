// The reference for the first-paint benchmark: the least a WebKitGTK window can be, a
// window of the launcher's size showing a trivial page, timed by the same hook.
#include <gtk/gtk.h>

#include "shell/gtk/first_paint.h"

int main() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 690);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    tolvane::shell::report_first_paint(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, "<!doctype html><title>minimal</title><p>Hello</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
}
