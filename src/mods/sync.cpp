#include "mods/sync.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/shell_port.h"
#include "platform/files.h"
#include "net/http_client.h"
#include "base/path_text.h"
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

namespace {

// Receiving and storing run on two threads: the transfer's callback only copies into a
// small ring of large buffers, and a writer thread hashes and writes them, so the file
// gets a few large writes instead of one per network chunk. When the ring is full the
// callback waits (back-pressure), so memory stays bounded by the ring.
class WritePipeline {
public:
    static constexpr std::size_t k_buffer_size = 512 * 1024;
    static constexpr std::size_t k_buffers = 16;

    WritePipeline(fs::NewFile& out, Sha256& digest) : m_out(out), m_digest(digest), m_writer([this] { run(); }) {}
    ~WritePipeline() { finish(); }
    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;

    // False once the writer has failed; the transfer then stops.
    bool append(std::string_view chunk) {
        while (!chunk.empty()) {
            if (m_filling.capacity() == 0) m_filling.reserve(k_buffer_size);
            const std::size_t n = std::min(chunk.size(), k_buffer_size - m_filling.size());
            m_filling.append(chunk.data(), n);
            chunk.remove_prefix(n);
            if (m_filling.size() == k_buffer_size && !hand_over()) return false;
        }
        return !failed();
    }

    // Writes what is left and waits for the writer. True when every byte was written.
    bool finish() {
        if (m_writer.joinable()) {
            if (!m_filling.empty()) (void)hand_over();
            {
                std::lock_guard l(m_mutex);
                m_closed = true;
            }
            m_cv.notify_all();
            m_writer.join();
        }
        return !failed();
    }

private:
    bool failed() {
        std::lock_guard l(m_mutex);
        return m_failed;
    }

    bool hand_over() {
        std::unique_lock l(m_mutex);
        m_cv.wait(l, [&] { return m_queue.size() < k_buffers || m_failed; });
        if (m_failed) return false;
        m_queue.push_back(std::move(m_filling));
        m_filling = std::string();
        l.unlock();
        m_cv.notify_all();
        return true;
    }

    void run() {
        for (;;) {
            std::string piece;
            {
                std::unique_lock l(m_mutex);
                m_cv.wait(l, [&] { return !m_queue.empty() || m_closed; });
                if (m_queue.empty()) return;
                piece = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_cv.notify_all();
            m_digest.update(piece);
            if (!m_out.write(piece)) {
                std::lock_guard l(m_mutex);
                m_failed = true;
                m_queue.clear();
                m_cv.notify_all();
                return;
            }
        }
    }

    fs::NewFile& m_out;
    Sha256& m_digest;
    std::string m_filling;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    bool m_closed = false;
    bool m_failed = false;
    std::thread m_writer;  // last: starts once the members above exist
};

}  // namespace

Result<DownloadedFile> download_mod_file(const ModFile& file, const stdfs::path& mods_folder, const std::string& origin,
                                         HttpClient& http, RunId run, DownloadProgress& progress) {
    const stdfs::path final_path = mods_folder / path_from_utf8(file.name);
    // The manifest rules keep sha256 to hex digits and name to plain file-name characters.
    auto url = join_origin(origin, "/api/mods/files/" + file.sha256 + "/" + file.name);
    if (!url) return fail("ปลายทางไฟล์ม็อดไม่ถูกต้อง");
    const stdfs::path temporary = temporary_download_path(mods_folder, file, run);

    std::optional<fs::NewFile> out;
    std::optional<std::string> failure;  // set by the callbacks; ends the transfer
    bool created = false;
    std::uint64_t file_bytes = 0;
    Sha256 digest;
    std::optional<WritePipeline> pipeline;  // after what it writes to: stopped first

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
        if (!canon || !fs::same_final_path(*canon, mods_folder)) {
            failure = "โฟลเดอร์ม็อดชี้ไปยังตำแหน่งอื่น";
            return false;
        }
        auto f = fs::NewFile::create(temporary);
        if (!f) {
            failure = "เขียนโฟลเดอร์ม็อดไม่ได้ ตรวจสิทธิ์ที่ " + path_to_utf8(mods_folder) + " (" + f.error() + ")";
            return false;
        }
        created = true;
        out.emplace(std::move(f.value()));
        pipeline.emplace(*out, digest);
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        file_bytes += chunk.size();
        // Checked before writing, so the file never grows past the declared size.
        if (file_bytes > file.size) {
            failure = "ขนาด " + file.name + " ไม่ตรง";
            return false;
        }
        if (!pipeline->append(chunk)) {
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
    const bool written = !pipeline || pipeline->finish();
    auto drop = [&](std::string text) -> Result<DownloadedFile> {
        pipeline.reset();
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
    if (!written) return drop("เขียนไฟล์ม็อดไม่ได้");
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
    // Digests of unchanged files come from earlier syncs unless there is reason to doubt them.
    // Never kept inside the game: the file would become one of the folder's entries.
    auto data_parent = fs::canonical(local_data_dir.parent_path());
    const bool keep_digests =
        data_parent && !fs::is_inside(*data_parent / local_data_dir.filename(), folders->game_folder);
    auto digests = DigestCache::load(keep_digests ? local_data_dir : stdfs::path(), folders->mods_folder,
                                     !env.full_check, env.digest_clock);
    digests.check_manifest(manifest->files);
    auto scan = scan_mods_folder(folders->mods_folder, selected, manifest->files, {}, &digests);
    if (!scan) return scan.failure();
    digests.save();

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
    // Gone before the folder changes: after a failed or interrupted install the next sync
    // hashes everything.
    (void)digests.forget();
    InstallInputs in;
    in.all_files = manifest->files;
    in.opt_outs = *opt_outs;
    in.game_folder = folders->game_folder;
    in.mods_folder = folders->mods_folder;
    in.local_data_dir = local_data_dir;
    in.run = run;
    in.downloads = std::move(downloads);
    in.digests = &digests;
    Result<InstallOutcome> outcome = fail("ติดตั้งม็อดไม่สำเร็จ");
    try {
        outcome = install_mods(std::move(in));
    } catch (...) {
        return fail("ติดตั้งม็อดไม่สำเร็จ");
    }
    if (!outcome) return outcome;
    digests.save();
    emit_mod_progress(shell, "ready", 100);
    return outcome;
}

}  // namespace tolvane::mods
