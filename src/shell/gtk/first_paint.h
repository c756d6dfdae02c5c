#pragma once
// The moment a page has painted: once it has loaded, its fonts are ready and two frames have
// been drawn. The launcher shows a rebuilt page only then; the first-paint benchmark prints
// the moment ("first-paint <CLOCK_REALTIME ns>" on stdout) and compares it with when it
// started the program, for the launcher and for a minimal window measured the same way.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace tolvane::shell {

inline constexpr const char* k_two_frames_script =
    "await document.fonts.ready;"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return true;";

// Prints "<what> <CLOCK_REALTIME ns>" on stdout, for the benchmarks.
inline void print_moment(const char* what) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("%s %lld\n", what, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

using PaintedFn = void (*)(WebKitWebView* view, gpointer data);

// Calls `fn(view, data)` each time a load of `view` has painted, on the UI thread. Nothing
// is called for a view destroyed before its page painted.
inline void when_painted(WebKitWebView* view, PaintedFn fn, gpointer data) {
    struct Hook {
        PaintedFn fn;
        gpointer data;
    };
    auto on_load = +[](WebKitWebView* v, WebKitLoadEvent event, gpointer hook) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        webkit_web_view_call_async_javascript_function(
            v, k_two_frames_script, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer hook) {
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (!value) return;  // the page went before it painted
                g_object_unref(value);
                auto* h = static_cast<Hook*>(hook);
                h->fn(WEBKIT_WEB_VIEW(source), h->data);
            },
            hook);
    };
    // The hook lives as long as its handler, that is as long as the view; a script still
    // running holds the view.
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load), new Hook{fn, data},
                          +[](gpointer h, GClosure*) { delete static_cast<Hook*>(h); }, GConnectFlags(0));
}

inline void report_first_paint(WebKitWebView* view) {
    when_painted(view, +[](WebKitWebView*, gpointer) { print_moment("first-paint"); }, nullptr);
}

}  // namespace tolvane::shell
