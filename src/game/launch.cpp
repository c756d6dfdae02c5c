/*
 * Validates an ArcaneMP join link, probes the game server and starts ArcaneMP's launcher inside a
 * job. validate_launch_link rebuilds the link from settings and the checked ticket, and
 * launch_arcanemp passes that rebuilt href through windows_command_line as the launcher's single
 * argument. probe_game_server checks the server's GameInfo answer on its own and shares only
 * expected_address with the link check. Each failure becomes a player-facing message; OS failures
 * carry the OS error code.
 */
#include "game/launch.h"

#include "core/texts.h"

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/path_text.h"
#include "game/arcanemp.h"
#include "game/game_process.h"
#include "net/plain_http.h"
#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/platform.h"

namespace tolvane {

namespace {

// One message for every malformed link, so the player gets no hint about which part was wrong.
constexpr const char* k_bad_link = "ลิงก์เข้าเกมไม่ถูกต้อง";
constexpr std::chrono::milliseconds k_probe_limit{2000};
// A GameInfo answer is a few dozen bytes; anything far larger is not a game server.
constexpr std::size_t k_probe_max_body = 16 * 1024;

// Exactly 43 characters from the base64url alphabet; padding '=', '+', '/' or any other character
// fails.
bool is_ticket(const std::string& v) {
    if (v.size() != 43) return false;
    for (char c : v) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Used only in messages; host "game" with port 7777 gives "game:7777".
std::string expected_address(const Settings& s) { return s.game_host + ":" + std::to_string(s.game_port); }

}  // namespace

Result<Url> validate_launch_link(const std::string& text, const Settings& settings) {
    auto url = parse_url(text);
    if (!url) return fail(k_bad_link);
    // Rejects user info, any path, a fragment or a missing query, so only scheme, authority and
    // query remain.
    if (url->scheme() != "arcanemp" || !url->username().empty() || !url->password().empty() ||
        url->has_opaque_path() || !url->pathname().empty() || url->fragment() || !url->query())
        return fail(k_bad_link);
    const FormPairs pairs = parse_form_urlencoded(*url->query());
    // Exactly one pair: a second ticket or any extra key fails, as does a ticket of the wrong
    // shape.
    if (pairs.size() != 1 || pairs[0].first != "ticket" || !is_ticket(pairs[0].second)) return fail(k_bad_link);

    // The port must be written out explicitly; a link without one fails even if its host matches.
    if (!url->has_host() || url->hostname() != settings.game_host || !url->port_number() ||
        *url->port_number() != settings.game_port)
        return fail("ลิงก์เข้าเกมต้องใช้ " + expected_address(settings));

    // Built only from settings and the already checked ticket. Its alphabet needs no escaping, so
    // nothing else from the input text survives.
    auto rebuilt = parse_url("arcanemp://" + settings.game_host + ":" + std::to_string(settings.game_port) +
                             "?ticket=" + pairs[0].second);
    if (!rebuilt) return fail(k_bad_link);
    return std::move(rebuilt.value());
}

// For a link from validate_launch_link the port is always explicit, so this gives "host:port".
std::string launch_link_authority(const Url& link) { return link.hostname() + ":" + link.port(); }

Status probe_game_server(const Settings& settings) {
    const std::string refused = "เชื่อมต่อเซิร์ฟเวอร์เกม " + expected_address(settings) + " ไม่ได้";
    auto answer = plain_http_get(settings.game_host, settings.game_port, "/", k_probe_limit, k_probe_max_body);
    if (!answer) {
        // Errors whose text starts with "setup:" get their own message; any other error means the
        // server could not be reached.
        if (answer.error().rfind("setup:", 0) == 0) return fail("ตรวจพอร์ตเกมไม่ได้");
        return fail(refused);
    }
    if (answer->status < 200 || answer->status > 299) return fail(refused);
    auto info = parse_json(answer->body);
    if (!info || !info->is_object()) return fail(refused);
    const Json& j = *info;
    auto slug = j.find("mod_slug");
    auto port = j.find("port");
    if (slug == j.end() || !slug->is_string() || port == j.end() || !port->is_number_integer()) return fail(refused);
    if (slug->get_ref<const std::string&>() != "hogwarts-mp") return fail(refused);
    // A negative port becomes the largest uint64 instead of being converted, so it fails the
    // comparison below for any ordinary port setting.
    const auto p = port->is_number_unsigned() ? port->get<std::uint64_t>() : std::uint64_t(-1);
    if (p != settings.game_port) return fail(refused);
    return {};
}

Result<std::string> windows_command_line(const std::filesystem::path& program, const std::string& argument) {
    const std::string path = path_to_utf8(program);
    // The program name is taken verbatim up to the next quote: a quote inside it cannot
    // be written at all.
    if (path.find('"') != std::string::npos) return fail("program path holds a double quote");
    std::string line = "\"" + path + "\" \"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') line.append(backslashes * 2 + 1, '\\');
        else line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
    return line;
}

Result<std::unique_ptr<platform::GameJob>> launch_arcanemp(const platform::Platform& platform, const Url& link) {
    // Refuses to start while any game process already runs in this session, so only one game
    // instance exists.
    auto running = scan_game_processes(platform);
    if (!running) return running.failure();
    if (!running->empty()) return fail(texts::k_game_already_open);
    auto exe = locate_arcanemp_launcher(platform.registry.get());
    if (!exe) return exe.failure();
    auto command_line = windows_command_line(*exe, link.href());
    // The only failure is a quote in the path, reported as an invalid-argument OS error.
    if (!command_line) return fail_os("เปิด ArcaneMP Launcher ไม่สำเร็จ" + platform::os_error_suffix(platform::k_os_invalid_argument),
                                            platform::k_os_invalid_argument);
    const std::filesystem::path folder = exe->parent_path();
    if (folder.empty()) return fail("หาโฟลเดอร์ Launcher ไม่พบ");
    if (!platform.jobs) return fail_os("สร้าง Windows Job Object ไม่สำเร็จ" + platform::os_error_suffix(platform::k_os_not_supported),
                                      platform::k_os_not_supported);

    // The launcher starts with its own folder as working directory.
    platform::JobStart started = platform.jobs->start(*exe, *command_line, folder);
    if (started) return started.take();
    // Used if failed_step returns a value not handled by the switch.
    const char* what = "สร้าง Windows Job Object ไม่สำเร็จ";
    switch (started.failed_step()) {
        case platform::JobStartStep::create_job: what = "สร้าง Windows Job Object ไม่สำเร็จ"; break;
        case platform::JobStartStep::set_limit: what = "ตั้งค่าปิดเกมพร้อม Launcher ไม่สำเร็จ"; break;
        case platform::JobStartStep::create_process: what = "เปิด ArcaneMP Launcher ไม่สำเร็จ"; break;
        case platform::JobStartStep::assign_and_resume: what = "ผูกโปรเซส ArcaneMP กับ Launcher ไม่สำเร็จ"; break;
    }
    return fail_os(std::string(what) + platform::os_error_suffix(started.os_error()), started.os_error());
}

}  // namespace tolvane
