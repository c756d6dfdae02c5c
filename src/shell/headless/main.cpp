// Headless shell: the same core and dispatcher as the window, spoken to as JSON lines.
// In:  {"id":…,"cmd":"…","args":{…}}      one request a line
// Out: {"id":…,"ok":…} | {"id":…,"error":"…"} | {"event":"…","payload":…}
//      | {"window":"hide"} | {"window":"show"}   (what a window would have been asked)
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/core.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "app/session_ticker.h"
#include "update/update_command.h"

using namespace tolvane;

namespace {

std::mutex g_out_mutex;

void write_line(const Json& j) {
    std::string line = dump_json(j);
    line.push_back('\n');
    std::lock_guard l(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

class HeadlessShell final : public ShellPort {
public:
    // There is no window; the request is written out so a driver can follow the road.
    Status hide_main_window() override {
        write_line(Json{{"window", "hide"}});
        return fail("ไม่พบหน้าต่าง Launcher");
    }
    void show_main_window() override { write_line(Json{{"window", "show"}}); }
    [[noreturn]] void exit_application(int code) override {
        {
            std::lock_guard l(g_out_mutex);
            std::fflush(stdout);
        }
        std::_Exit(code);
    }
    Result<std::optional<std::filesystem::path>> pick_folder(const std::string&) override {
        return fail("ไม่พบหน้าต่าง Launcher");
    }
    void emit(const std::string& event, const Json& payload) override {
        Json j = Json::object();
        j["event"] = event;
        j["payload"] = payload;
        write_line(j);
    }
};

// No request of ours comes near this; a longer line is refused and skipped, never held.
constexpr std::size_t k_max_request_line = 1 << 20;
constexpr const char* k_line_too_long = "คำขอไม่ถูกต้อง: บรรทัดคำขอยาวเกินไป";

// Reads one line into `line`; a line over the cap sets `too_long` and is read to its end
// without keeping it. False at the end of input.
bool read_request_line(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) return !line.empty() || too_long;
        if (c == '\n') return true;
        if (too_long) continue;
        if (line.size() == k_max_request_line) {
            too_long = true;
            line.clear();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
}

void answer(const Json& id, CommandResult r) {
    Json j = Json::object();
    j["id"] = id;
    if (r) j["ok"] = std::move(r.value());
    else j["error"] = r.error();
    write_line(j);
}

int run_headless() {
    const Settings settings = effective_settings(build_settings());
    auto http = build_http_client(settings);
    if (!http) {
        std::fprintf(stderr, "%s\n", http.error().c_str());
        return 101;
    }
    HeadlessShell shell;
    Core core(settings, platform_for_settings(settings), http.value(), shell);
    tidy_update_files(core);
    Dispatcher dispatcher(core);
    auto tick = start_session_tick(core);

    std::string line;
    bool too_long = false;
    while (read_request_line(std::cin, line, too_long)) {
        if (too_long) {
            answer(nullptr, fail(k_line_too_long));
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json id = nullptr;
        auto req = parse_request(line, &id);
        if (!req) {
            answer(id, req.failure());
            continue;
        }
        dispatcher.invoke_request(*req, [id](CommandResult r) { answer(id, std::move(r)); });
    }
    // End of input: let running commands answer, then leave like quit_launcher.
    dispatcher.wait_idle();
    tick.reset();
    shell.exit_application(0);
}

}  // namespace

int main() { return run_headless(); }

#ifdef _WIN32
// The program is linked with -municode, so Windows enters here. Requests and answers are
// UTF-8 lines ending in a line feed: the C runtime must not add or drop carriage returns.
int wmain(int, wchar_t**) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return run_headless();
}
#endif
