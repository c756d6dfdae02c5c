// Prints the script a desktop shell injects into the page: `webview` or `webkit`.
#include <cstdio>
#include <string_view>

#include "shell/common/bridge.h"

int main(int argc, char** argv) {
    using tolvane::shell::BridgeTransport;
    const std::string_view which = argc > 1 ? argv[1] : "";
    if (which != "webview" && which != "webkit") {
        std::fprintf(stderr, "usage: print_bridge_script webview|webkit\n");
        return 2;
    }
    const auto script = tolvane::shell::bridge_script(which == "webview" ? BridgeTransport::webview : BridgeTransport::webkit);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
