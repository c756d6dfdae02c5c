#include "mods/sync.h"

#include "core/shell_port.h"
#include "platform/files.h"
#include "net/http_client.h"
#include "base/sha256.h"

namespace tolvane::mods {

namespace fs = platform::files;

void emit_mod_progress(ShellPort& shell, const char* stage, std::optional<int> percent) {
    Json payload = Json::object();
    payload["stage"] = stage;
    payload["percent"] = percent ? Json(*percent) : Json(nullptr);
    try {
        shell.emit("tolvane-mod-progress", payload);
    } catch (...) {
        // The page may be gone; progress is best effort.
    }
}

Result<DownloadedFile> download_mod_file(const ModFile& file, const stdfs::path& mods_folder, const std::string& origin,
                                         HttpClient& http, RunId run, DownloadProgress& progress) {
    const stdfs::path final_path = mods_folder / file.name;
    // The manifest rules keep sha256 to hex digits and name to plain file-name characters.
    auto url = join_origin(origin, "/api/mods/files/" + file.sha256 + "/" + file.name);
    if (!url) return fail("ปลายทางไฟล์ม็อดไม่ถูกต้อง");
    const stdfs::path temporary = temporary_download_path(mods_folder, file, run);

    std::optional<fs::NewFile> out;
    std::optional<std::string> failure;  // set by the callbacks; ends the transfer
    bool created = false;
    std::uint64_t file_bytes = 0;
    Sha256 digest;

    HttpRequest req;
    req.method = "GET";
    req.url = *url;
    req.timeout = k_download_time_limit;
    req.on_headers = [&](int status, std::optional<std::uint64_t>) {
        if (status < 200 || status > 299) {
            failure = "ดาวน์โหลด " + file.name + " ไม่สำเร็จ";
            return false;
        }
        if (!fs::create_directories(mods_folder)) {
            failure = "สร้างโฟลเดอร์ม็อดไม่ได้";
            return false;
        }
        auto canon = fs::canonical(mods_folder);
        if (!canon || *canon != mods_folder) {
            failure = "โฟลเดอร์ม็อดชี้ไปยังตำแหน่งอื่น";
            return false;
        }
        auto f = fs::NewFile::create(temporary);
        if (!f) {
            failure = "เขียนโฟลเดอร์ม็อดไม่ได้ ตรวจสิทธิ์ที่ " + mods_folder.string() + " (" + f.error() + ")";
            return false;
        }
        created = true;
        out.emplace(std::move(f.value()));
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        file_bytes += chunk.size();
        // Checked before writing, so the file never grows past the declared size.
        if (file_bytes > file.size) {
            failure = "ขนาด " + file.name + " ไม่ตรง";
            return false;
        }
        digest.update(chunk);
        if (!out->write(chunk)) {
            failure = "เขียนไฟล์ม็อดไม่ได้";
            return false;
        }
        progress.overall += chunk.size();
        if (progress.total > 0) {
            auto percent = static_cast<std::uint8_t>(progress.overall * 100 / progress.total);
            if (percent != progress.last_percent) {
                progress.last_percent = percent;
                if (progress.shell) emit_mod_progress(*progress.shell, "downloading", percent);
            }
        }
        return true;
    };

    auto result = http.send(req);
    auto drop = [&](std::string text) -> Result<DownloadedFile> {
        out.reset();
        if (created) (void)fs::remove_file(temporary);
        return fail(std::move(text));
    };
    if (failure) return drop(*failure);
    if (!result) {
        if (!created) return drop("ดาวน์โหลด " + file.name + " ไม่สำเร็จ");
        return drop("ดาวน์โหลด " + file.name + " ไม่ครบ");
    }
    if (!created) return drop("ดาวน์โหลด " + file.name + " ไม่สำเร็จ");
    if (file_bytes != file.size || to_hex(digest.finish()) != file.sha256)
        return drop("SHA-256 หรือขนาด " + file.name + " ไม่ตรง");
    if (!out->flush()) return drop("บันทึกไฟล์ม็อดไม่สมบูรณ์");
    out->close();
    return DownloadedFile(temporary, final_path);
}

Result<InstallOutcome> sync_mods(ShellPort& shell, const std::string& origin, HttpClient& http,
                                 const stdfs::path& config_dir, const stdfs::path& local_data_dir,
                                 const SyncEnvironment& env) {
    emit_mod_progress(shell, "checking", std::nullopt);
    auto manifest = fetch_manifest(origin, http);
    if (!manifest) return manifest.failure();
    auto opt_outs = read_opt_outs(config_dir);
    if (!opt_outs) return opt_outs.failure();
    const auto selected = select_mod_files(manifest->files, *opt_outs);
    auto folders = env.load_game_folder(config_dir);
    if (!folders) return folders.failure();
    auto scan = scan_mods_folder(folders->mods_folder, selected, manifest->files, {});
    if (!scan) return scan.failure();

    const RunId run = take_run_id();
    DownloadProgress progress;
    progress.shell = &shell;
    for (const auto& f : selected)
        if (!scan->verified.contains(f.name)) progress.total += f.size;
    if (progress.total > 0) emit_mod_progress(shell, "downloading", 0);

    // Dropping this list on an early return deletes every temporary file made so far.
    std::vector<DownloadedFile> downloads;
    for (const auto& f : selected) {
        if (scan->verified.contains(f.name)) continue;
        auto d = download_mod_file(f, folders->mods_folder, origin, http, run, progress);
        if (!d) return d.failure();
        downloads.push_back(std::move(d.value()));
    }

    auto running = env.game_running();
    if (!running) return running.failure();
    if (*running) return fail("ปิดเกมก่อนติดตั้งม็อด");

    emit_mod_progress(shell, "installing", std::nullopt);
    InstallInputs in;
    in.all_files = manifest->files;
    in.opt_outs = *opt_outs;
    in.game_folder = folders->game_folder;
    in.mods_folder = folders->mods_folder;
    in.local_data_dir = local_data_dir;
    in.run = run;
    in.downloads = std::move(downloads);
    Result<InstallOutcome> outcome = fail("ติดตั้งม็อดไม่สำเร็จ");
    try {
        outcome = install_mods(std::move(in));
    } catch (...) {
        return fail("ติดตั้งม็อดไม่สำเร็จ");
    }
    if (!outcome) return outcome;
    emit_mod_progress(shell, "ready", 100);
    return outcome;
}

}  // namespace tolvane::mods
