#include "update/update_command.h"

#include "base/path_text.h"
#include "core/core.h"
#include "game/game_process.h"
#include "platform/installer_start.h"
#include "server/api_client.h"
#include "server/url.h"
#include "update/failed_update.h"
#include "update/updater.h"

namespace tolvane {

namespace {

constexpr const char* k_close_game = "ปิดเกมก่อนติดตั้งอัปเดต Launcher";
constexpr const char* k_leave_queue = "ออกจากคิวหรือรอให้เชื่อมบัญชีเสร็จก่อนติดตั้งอัปเดต";
constexpr const char* k_bad_update_address = "ที่อยู่อัปเดตไม่ถูกต้อง";
constexpr const char* k_cannot_start = "เริ่มตรวจอัปเดตไม่ได้";
constexpr const char* k_check_failed = "ตรวจอัปเดต Launcher ไม่สำเร็จ";
constexpr const char* k_foreign_origin = "ปลายทางติดตั้ง Launcher อยู่นอกเซิร์ฟเวอร์ Tolvane";
constexpr const char* k_download_failed = "ดาวน์โหลดอัปเดตไม่สำเร็จ หรือไฟล์ไม่ผ่านการตรวจลายเซ็น";
constexpr const char* k_install_failed = "ติดตั้งอัปเดตไม่สำเร็จ";

constexpr const char* k_release_path = "/updates/launcher/latest.json";

}  // namespace

std::optional<std::string> check_update_guard(const Core& core, const Launcher& l) {
    if (l.game_job) return std::string(k_close_game);
    auto pids = scan_game_processes(core.platform);
    if (!pids) return pids.error();
    if (!pids->empty()) return std::string(k_close_game);
    if (l.state == "idle" || l.state == "full" || l.state == "signedout") return std::nullopt;
    return std::string(k_leave_queue);
}

void tidy_update_files(const Core& core) {
    auto current = parse_semver(k_version);
    if (core.platform.local_data_dir && current) tidy_update_files(*core.platform.local_data_dir, *current);
}

Status check_update_args(const Json& args) {
    if (args.is_object() && args.contains("asked") && !args["asked"].is_boolean())
        return fail("คำสั่ง check_update ต้องมีค่า \"asked\" เป็น true หรือ false");
    return {};
}

// The dispatcher holds the mod-operation lock for the whole run, so two runs never
// overlap and no mod or game-folder work starts meanwhile. Nothing here changes the
// record: a refusal or failure is the answer, not the error line.
CommandResult cmd_check_update(Core& core, const Json& args) {
    // The page's own check at start-up leaves this out; a press of the update button sets it.
    const bool asked = args.is_object() && args.value("asked", false);
    {
        auto guard = core.state.lock();
        if (auto refused = check_update_guard(core, *guard)) return fail(*refused);
    }

    auto origin = parse_api_origin(core.settings.api_origin);
    if (!origin) return origin.failure();
    auto endpoint = parse_url(k_release_path, &*origin);
    if (!endpoint) return fail(k_bad_update_address);

    auto current = parse_semver(k_version);
    if (!current) return fail(k_cannot_start);
    UpdaterConfig config;
    config.public_key = core.settings.updater_public_key;
    config.endpoint = *endpoint;
    config.current = *current;
    if (core.platform.local_data_dir) config.download_dir = *core.platform.local_data_dir / path_from_utf8(k_update_download_folder);
    config.extra_ca_file = core.settings.extra_ca_file;
    auto built = Updater::build(std::move(config));
    if (auto* failure = std::get_if<Updater::BuildFailure>(&built))
        return fail(failure->error == Updater::BuildError::bad_endpoint ? k_bad_update_address : k_cannot_start);
    Updater& updater = *std::get<std::unique_ptr<Updater>>(built);

    auto offered = updater.check();
    if (!offered) return fail(k_check_failed);
    if (!*offered) return Json(false);
    const ReleaseManifest& release = **offered;

    // An install of this very release already failed here: say so rather than hand over
    // again, until the player asks for it or a newer release is offered.
    if (!asked && core.platform.local_data_dir) {
        auto failed = read_failed_update(*core.platform.local_data_dir);
        if (failed && compare_precedence(failed->version, release.version) == 0) return fail(failed_update_text(*failed));
    }

    // Nothing is fetched from anywhere but the community server itself.
    auto url = parse_url(release.url);
    if (!url || url->origin() != origin->origin()) return fail(k_foreign_origin);

    // The download runs without the Launcher lock; the page keeps polling.
    auto installer = updater.download(release, *url);
    if (!installer) return fail(k_download_failed);

    // A game may have started, or the player queued, while the installer downloaded.
    // The lock stays held across the hand-over so nothing can start one now.
    auto guard = core.state.lock();
    if (auto refused = check_update_guard(core, *guard)) return fail(*refused);
    // Recorded before the installer can do anything: whatever becomes of it, the start-up
    // check of the launcher that comes back does not hand over to this release again.
    if (!core.platform.local_data_dir || !record_hand_over(*core.platform.local_data_dir, release.version_text))
        return fail(k_install_failed);
    if (auto started = platform::start_installer_detached(installer->path()); !started) return fail(k_install_failed);
    installer->keep();
    // The installer waits for this process to end before it replaces the program; the
    // shell frees the single-instance name as it exits.
    core.shell.exit_application(0);
    return Json(true);  // only where a shell's exit returns
}

}  // namespace tolvane
