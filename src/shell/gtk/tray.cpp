/*
 * Builds the tray as an app indicator subclass whose X11 fallback is a status icon of our own, so
 * a left double click can show the window where no indicator host exists. create_tray stores the
 * icon and the show and quit actions in the process-wide g_tray, builds the two-item menu, saves a
 * PNG copy of the icon for hosts that load it by name, and then makes the indicator. The
 * status-icon callbacks take no user data and reach everything through g_tray, so create_tray
 * fills it before the indicator exists.
 */
#include "shell/gtk/tray.h"

#include "base/settings.h"
#include "shell/common/page.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

// The status-icon fallback is the only X11 tray that reports double clicks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tolvane::shell {

namespace {

// State for the C callbacks. The menu items keep pointers to `show` and `quit`, so these fields
// must stay at the same address for as long as the menu lives; as a global, they do.
struct Tray {
    GdkPixbuf* icon = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void()> show;
    std::function<void()> quit;
};
Tray g_tray;

constexpr const char* k_tooltip = k_tray_tooltip;

gboolean on_status_button(GtkStatusIcon*, GdkEventButton* event, gpointer) {
    // Only a left double press shows the window; TRUE stops the event from being handled further.
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
        g_tray.show();
        return TRUE;
    }
    // Single clicks do nothing; a right press goes on to "popup-menu".
    return FALSE;
}

void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer) {
    // gtk_status_icon_position_menu gets the status icon as its data and places the menu beside
    // it.
    gtk_menu_popup(GTK_MENU(g_tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

}  // namespace

}  // namespace tolvane::shell

// An indicator whose X11 fallback is our own status icon, so that the double click works
// where no indicator host exists; with a host the menu is all the host offers.
struct TolvaneIndicator {
    AppIndicator parent;
};
struct TolvaneIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TolvaneIndicator, tolvane_indicator, APP_INDICATOR_TYPE)

static GtkStatusIcon* tolvane_indicator_fallback(AppIndicator*) {
    using namespace tolvane::shell;
    // The indicator keeps the returned icon; tolvane_indicator_unfallback hides it and drops that
    // reference.
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(g_tray.icon);
    gtk_status_icon_set_tooltip_text(icon, k_tooltip);
    gtk_status_icon_set_title(icon, k_tooltip);
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_status_button), nullptr);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_popup), nullptr);
    gtk_status_icon_set_visible(icon, TRUE);
    return icon;
}

static void tolvane_indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

// Replaces the parent class's fallback and unfallback, so every indicator of this type uses the
// status icon above.
static void tolvane_indicator_class_init(TolvaneIndicatorClass* klass) {
    AppIndicatorClass* parent = APP_INDICATOR_CLASS(klass);
    parent->fallback = tolvane_indicator_fallback;
    parent->unfallback = tolvane_indicator_unfallback;
}

static void tolvane_indicator_init(TolvaneIndicator*) {}

namespace tolvane::shell {

namespace {

GtkWidget* menu_item(const char* id, const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    gtk_widget_set_name(item, id);
    // The unary plus turns the lambda into a plain function pointer for G_CALLBACK; `a` is the
    // std::function inside g_tray.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer a) { (*static_cast<std::function<void()>*>(a))(); }),
                     action);
    gtk_widget_show(item);
    return item;
}

// An indicator host loads the icon by name from a folder; keep a private copy there.
std::string write_indicator_icon(GdkPixbuf* icon) {
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/tolvane-launcher";
    // The folder is private to the user (0700). On any failure the result is empty, and the
    // indicator is made without a theme path.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
    const std::string file = dir + "/tolvane-launcher.png";
    if (!gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr)) return {};
    return dir;
}

}  // namespace

Status create_tray(GdkPixbuf* icon, std::function<void()> show, std::function<void()> quit) {
    if (!icon) return fail("launcher icon");
    // Takes a reference of its own, so the fallback's pixbuf stays valid whatever the caller does
    // with theirs.
    g_tray.icon = GDK_PIXBUF(g_object_ref(icon));
    g_tray.show = std::move(show);
    g_tray.quit = std::move(quit);

    g_tray.menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), menu_item("show", k_tray_show_text, &g_tray.show));
    gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), menu_item("exit", k_tray_exit_text, &g_tray.quit));
    // Sinks the menu's floating reference, so the menu stays alive without a parent widget.
    g_object_ref_sink(g_tray.menu);

    const std::string theme_dir = write_indicator_icon(icon);
    auto* indicator = static_cast<AppIndicator*>(g_object_new(
        tolvane_indicator_get_type(), "id", k_app_identifier, "category", "ApplicationStatus", "icon-name",
        "tolvane-launcher", "icon-theme-path", theme_dir.empty() ? nullptr : theme_dir.c_str(), nullptr));
    // On this failure, g_tray keeps its icon, menu and actions.
    if (!indicator) return fail("tray icon");
    app_indicator_set_title(indicator, k_tooltip);
    app_indicator_set_menu(indicator, GTK_MENU(g_tray.menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

}  // namespace tolvane::shell
