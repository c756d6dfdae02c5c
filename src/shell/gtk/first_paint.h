#pragma once
// For the first-paint benchmark: once the page has loaded, its fonts are ready and two
// frames have been drawn, prints "first-paint <CLOCK_REALTIME ns>" on stdout. The
// benchmark compares that moment with when it started the program, for the launcher and
// for a minimal window measured the same way.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace tolvane::shell {

inline void report_first_paint(WebKitWebView* view) {
    auto on_load = +[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        webkit_web_view_call_async_javascript_function(
            v,
            "await document.fonts.ready;"
            "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "return true;",
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer) {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::printf("first-paint %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
            },
            nullptr);
    };
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
}

}  // namespace tolvane::shell
