#include "shell/gtk/gtk_shell.h"

#include <libsoup/soup.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "shell/common/bridge.h"
#include "shell/common/page.h"
#include "shell/common/ui_thread.h"
#include "shell/gtk/first_paint.h"

namespace tolvane::shell {

namespace {

constexpr int k_width = k_window_width;
constexpr int k_height = k_window_height;
constexpr const char* k_index = "tolvane://launcher/index.html";
// The page built again leaves the update check to the launcher's next start.
constexpr const char* k_index_again = "tolvane://launcher/index.html#shown-again";

// One page request waiting for its answer: the reply is answered exactly once, on the UI
// thread, in the JavaScript context the message came from.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const CommandResult& r) {
        if (r) {
            const std::string text = dump_json(r.value());
            JSCValue* v = jsc_value_new_string(m_context, text.c_str());
            webkit_script_message_reply_return_value(m_reply, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(m_reply, r.error().c_str());
        }
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

using FolderResult = Result<std::optional<std::filesystem::path>>;

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* promise = static_cast<std::promise<FolderResult>*>(data);
    // Escape and closing the dialog answer other codes: only an explicit choice counts.
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name) {
            promise->set_value(std::optional<std::filesystem::path>(std::filesystem::path(name)));
            g_free(name);
        } else {
            promise->set_value(fail(k_picker_failed));
        }
    } else {
        promise->set_value(std::optional<std::filesystem::path>());
    }
    delete promise;
    g_object_unref(dialog);
}

// The libraries and files the launcher mapped and no longer touches while it waits in the
// tray (most of the web engine's code and the software renderer's) go back to the system;
// a page used again is read back in when touched. Pages other processes map stay.
void page_out_file_mappings() {
#ifdef MADV_PAGEOUT
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3 || path_at == 0) continue;
        // Private file mappings only: a shared one could hold data written through it.
        if (perms[3] != 'p' || line[path_at] != '/') continue;
        madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
    std::fclose(maps);
#endif
}

}  // namespace

GtkShell::GtkShell() : m_ui_thread(std::this_thread::get_id()), m_lifetime(*this, page_policy_from_environment()) {
#ifdef TOLVANE_DEV_BUILD
    // Lets the smoke test see that the bridge served the page; command names only.
    m_trace = std::getenv("TOLVANE_SHELL_TRACE") != nullptr;
#endif
    m_bench = std::getenv("TOLVANE_BENCH_FIRST_PAINT") != nullptr;
}

void GtkShell::post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::start_page(bool again) {
    // Nothing of the page is kept on disk: every start begins afresh.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme and its flags must exist before any web view does.
    webkit_web_context_register_uri_scheme(context, k_page_scheme, on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_page_scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script(BridgeTransport::webkit).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::tolvaneInvoke", G_CALLBACK(on_invoke_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvaneInvoke", nullptr);
    g_signal_connect(content, "script-message-received::tolvaneWindow", G_CALLBACK(on_window_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "tolvaneWindow");

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
                 "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
                 "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE,
                 "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                          "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    const GdkRGBA ink{16.0 / 255, 23.0 / 255, 20.0 / 255, 1.0};
    webkit_web_view_set_background_color(m_view, &ink);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    gtk_widget_set_size_request(GTK_WIDGET(m_view), k_width, k_height);
    if (m_bench) report_first_paint(m_view);
    m_page_uri = again ? k_index_again : k_index;
    m_page_ready = false;
    webkit_web_view_load_uri(m_view, m_page_uri);
}

void GtkShell::create_window(Dispatcher& dispatcher) {
    m_dispatcher = &dispatcher;
    if (!m_view) start_page();

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(m_window, "main");
    gtk_window_set_title(GTK_WINDOW(m_window), k_product_name);
    gtk_window_set_default_size(GTK_WINDOW(m_window), k_width, k_height);
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #101714; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), nullptr);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

void GtkShell::on_realize(GtkWidget* widget, gpointer) {
    // Moving, minimising and closing only: no maximise, no resize.
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // Closing the window is the quit button pressed from outside the page.
    static_cast<GtkShell*>(self)->request_close();
    return TRUE;
}

void GtkShell::request_close() {
    m_lifetime.close(!m_close_at_once || m_close_at_once(), m_page_ready);
}

void GtkShell::quit() {
    exit_application(0);
}

void GtkShell::ask_page_to_quit() {
    if (m_trace) std::fprintf(stderr, "tolvane-launcher: close asked of the page\n");
    show_main_window();
    emit(k_quit_request_event, Json());
}

Status GtkShell::hide_main_window() {
    return run_on_ui_and_wait(on_ui_thread(), [this](std::function<void()> fn) { post(std::move(fn)); },
                              [this]() -> Status {
                                  if (!m_window) return fail(k_no_window);
                                  gtk_widget_hide(m_window);
                                  if (gtk_widget_get_visible(m_window)) return fail(k_hide_failed);
                                  m_lifetime.hidden(HideReason::player);
                                  return {};
                              });
}

void GtkShell::hide_while_playing() {
    post([this] {
        if (!m_window) return;
        gtk_widget_hide(m_window);
        m_lifetime.hidden(HideReason::playing);
    });
}

void GtkShell::show_main_window() {
    post([this] {
        if (!m_window) return;
        if (m_bench && !gtk_widget_get_visible(m_window)) print_moment("show-request");
        m_lifetime.show();
    });
}

void GtkShell::show_window() {
    if (m_stage) {
        // The rebuilt page moves from its offscreen window into the main window.
        GtkWidget* view = GTK_WIDGET(m_view);
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(m_stage), view);
        gtk_widget_destroy(m_stage);
        m_stage = nullptr;
        gtk_container_add(GTK_CONTAINER(m_window), view);
        g_object_unref(view);
    }
    GtkWindow* w = GTK_WINDOW(m_window);
    gtk_window_deiconify(w);
    gtk_widget_show(m_window);
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    if (m_bench) {
        webkit_web_view_call_async_javascript_function(
            m_view, k_two_frames_script, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer) { print_moment("window-painted"); }, nullptr);
    }
}

void GtkShell::build_page() {
    start_page(true);
    when_painted(m_view, on_rebuilt_page_painted, this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_rebuilt_page_failed), this);
    // Out of sight, yet drawn: a view in a hidden window would never paint.
    m_stage = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(m_stage), k_width, k_height);
    gtk_container_add(GTK_CONTAINER(m_stage), GTK_WIDGET(m_view));
    gtk_widget_show_all(m_stage);
}

void GtkShell::on_rebuilt_page_painted(WebKitWebView* view, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (view == self->m_view) self->m_lifetime.painted();
}

void GtkShell::on_rebuilt_page_failed(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (view == self->m_view) self->m_lifetime.page_failed();
}

void GtkShell::release_page() {
    // Destroying the view ends its web process; its context goes with it, and with the
    // context the network process.
    if (m_stage) gtk_widget_destroy(m_stage);
    else if (m_view) gtk_widget_destroy(GTK_WIDGET(m_view));
    m_stage = nullptr;
    m_view = nullptr;
    m_page_ready = false;
    malloc_trim(0);
    // Some of the page's memory is freed only once its processes have gone.
    g_timeout_add_seconds(
        3,
        +[](gpointer self) -> gboolean {
            if (static_cast<GtkShell*>(self)->m_view) return G_SOURCE_REMOVE;
            malloc_trim(0);
            page_out_file_mappings();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::exit_application(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The web processes notice the closed connection and end themselves; a running game
    // job is ended by the kernel with our descriptors.
    std::_Exit(code);
}

Result<std::optional<std::filesystem::path>> GtkShell::pick_folder(const std::string& title) {
    auto* promise = new std::promise<FolderResult>();
    auto answer = promise->get_future();
    auto open = [this, title, promise] {
        if (!m_window) {
            promise->set_value(fail(k_no_window));
            delete promise;
            return;
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), GTK_WINDOW(m_window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (!dialog) {
            promise->set_value(fail(k_picker_failed));
            delete promise;
            return;
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), promise);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    if (on_ui_thread()) {
        // Only reached when a caller runs on the UI thread: wait in a nested loop.
        open();
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
        return answer.get();
    }
    post(std::move(open));
    return answer.get();
}

void GtkShell::emit(const std::string& event, const Json& payload) {
    std::string text = dump_json(payload);
    post([this, event, text = std::move(text)] {
        if (!m_view) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
        // The payload travels as an argument, never spliced into script text.
        webkit_web_view_call_async_javascript_function(m_view, "window.__tolvaneDeliver(event, payload);", -1,
                                                       g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    });
}

gboolean GtkShell::on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    Result<Request> request = fail("");
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        request = parse_request(text ? text : "");
        g_free(text);
    }
    // Requests are read in the main loop, which runs only once the window (and with it the
    // dispatcher) exists; the check keeps a reordered start-up from using nothing.
    if (!request || !self->m_dispatcher) {
        webkit_script_message_reply_return_error_message(reply, k_bad_page_request);
        return TRUE;
    }
    const std::string cmd = request->cmd;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const bool trace = self->m_trace;
    self->m_dispatcher->invoke_request(*request, [self, pending, cmd, trace](CommandResult r) mutable {
        auto result = std::make_shared<CommandResult>(std::move(r));
        // The reply object may only be touched, and released, on the UI thread.
        self->post([pending = std::move(pending), result, cmd, trace] {
            if (trace) std::fprintf(stderr, "tolvane-launcher: answered %s (%s)\n", cmd.c_str(), *result ? "ok" : "error");
            pending->answer(*result);
        });
    });
    return TRUE;
}

void GtkShell::on_window_message(WebKitUserContentManager*, JSCValue*, gpointer self_ptr) {
    // The page's title strip was pressed: let the window manager move the window.
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!self->m_window || !gtk_widget_get_visible(self->m_window)) return;
    GdkDisplay* display = gtk_widget_get_display(self->m_window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(self->m_window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = page_asset(raw ? raw : "");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the launcher page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_content_type(response, asset->mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page_response_headers(*asset))
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows the launcher's own page and nothing else.
    if (uri && in_page_origin(uri, k_page_origin)) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (view != self->m_view) return;  // a page already let go of
    self->m_page_ready = false;
    const PageAction action = self->m_health.on_failure(PageFailure::renderer_exited);
    // Not from inside the signal: the dialog's loop would run inside WebKit's handler.
    self->post([self, action] { self->act(action); });
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (view != self->m_view) return;
    if (event == WEBKIT_LOAD_STARTED) self->m_load_failed = false;
    // A failed load finishes too; only one that did not fail counts as good.
    if (event != WEBKIT_LOAD_FINISHED || self->m_load_failed) return;
    self->m_page_ready = true;
    self->m_health.on_good_load();
    self->m_lifetime.loaded();
}

gboolean GtkShell::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (view != self->m_view) return FALSE;
    // Superseded by a later load, or an outside address that was refused: not the page failing.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    self->m_load_failed = true;
    self->m_page_ready = false;
    const PageAction action = self->m_health.on_failure(PageFailure::load_failed);
    self->post([self, action] { self->act(action); });
    return TRUE;
}

void GtkShell::act(PageAction action) {
    switch (action) {
    case PageAction::none:
        return;
    case PageAction::reload:
    case PageAction::recreate:
        // The page holds no state of its own: a fresh copy picks up from the next snapshot.
        // A page let go of in the meantime is built again when the window shows.
        if (m_view) webkit_web_view_load_uri(m_view, m_page_uri);
        return;
    case PageAction::give_up:
        break;
    }
    GtkWidget* dialog = gtk_message_dialog_new(m_window ? GTK_WINDOW(m_window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", m_health.message());
    gtk_window_set_title(GTK_WINDOW(dialog), k_product_name);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace tolvane::shell
