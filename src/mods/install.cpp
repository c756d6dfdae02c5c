#include "mods/install.h"

#include "platform/files.h"

namespace tolvane::mods {

namespace fs = platform::files;

namespace {

constexpr const char* k_moved_back = "ย้ายหรือติดตั้งม็อดไม่สำเร็จ คืนไฟล์ที่ย้ายแล้ว กรุณาลองใหม่";

// Backup folders are searched only when their name is a run number.
bool is_backup_run_folder(const fs::DirEntry& e) { return e.kind == fs::Kind::directory && is_run_number(e.name); }

Status copy_file_verified(const stdfs::path& source, const stdfs::path& destination) {
    auto in = fs::ReadFile::open(source);
    if (!in) return in.failure();
    auto out = fs::NewFile::create(destination);
    if (!out) return out.failure();
    static thread_local char buf[65536];
    for (;;) {
        auto n = in->read(buf, sizeof buf);
        if (!n) return n.failure();
        if (*n == 0) break;
        auto w = out->write(std::string_view(buf, *n));
        if (!w) return w;
    }
    auto flushed = out->flush();
    if (!flushed) return flushed;
    out->close();
    auto a = sha256_file_hex(source);
    if (!a) return a.failure();
    auto b = sha256_file_hex(destination);
    if (!b) return b.failure();
    if (*a != *b) return fail("Backup digest mismatch");
    return {};
}

// Deletes a folder tree only when it still is the folder we made, where we made it.
bool remove_checked_tree(const stdfs::path& folder, const stdfs::path& expected_parent) {
    auto canon = fs::canonical(folder);
    if (!canon || *canon != folder || canon->parent_path() != expected_parent) return false;
    return fs::remove_tree(folder).ok();
}

}  // namespace

Status move_all_or_undo(const std::vector<MoveRecord>& list, const std::optional<stdfs::path>& folder) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (fs::rename_no_replace(list[i].from, list[i].to)) continue;
        bool all_back = true;
        for (std::size_t j = i; j-- > 0;)
            if (!fs::rename_no_replace(list[j].to, list[j].from)) all_back = false;
        if (all_back) return fail(k_moved_back);
        if (folder) return fail("จัดม็อดไม่สำเร็จและคืนไฟล์ได้ไม่ครบ ตรวจโฟลเดอร์สำรอง " + folder->string());
        return fail("ติดตั้งม็อดไม่สำเร็จ กรุณาปิดเกมแล้วลองใหม่");
    }
    return {};
}

bool undo_moves(const std::vector<MoveRecord>& list) {
    bool all_back = true;
    for (std::size_t j = list.size(); j-- > 0;)
        if (!fs::rename_no_replace(list[j].to, list[j].from)) all_back = false;
    return all_back;
}

Result<bool> same_content(const stdfs::path& a, const stdfs::path& b) {
    auto ma = fs::metadata_nofollow(a);
    if (!ma.metadata) return fail(ma.error);
    auto mb = fs::metadata_nofollow(b);
    if (mb.not_found) return false;
    if (!mb.metadata) return fail(mb.error);
    if (ma.metadata->is_reparse() || mb.metadata->is_reparse()) return false;
    const auto ka = ma.metadata->kind, kb = mb.metadata->kind;
    if (ka == fs::Kind::directory && kb == fs::Kind::directory) {
        auto lb = fs::list_directory(b);
        if (lb.open_failed || lb.read_failed) return fail(lb.error);
        auto la = fs::list_directory(a);
        if (la.open_failed || la.read_failed) return fail(la.error);
        for (const auto& e : la.entries) {
            auto same = same_content(a / e.name, b / e.name);
            if (!same || !*same) return same;
        }
        return la.entries.size() == lb.entries.size();
    }
    if (ka == fs::Kind::file && kb == fs::Kind::file) {
        if (ma.metadata->size != mb.metadata->size) return false;
        auto ha = sha256_file_hex(a);
        if (!ha) return ha.failure();
        auto hb = sha256_file_hex(b);
        if (!hb) return hb.failure();
        return *ha == *hb;
    }
    return false;
}

Result<std::optional<stdfs::path>> find_identical_backup(const stdfs::path& root, const stdfs::path& entry) {
    using Found = std::optional<stdfs::path>;
    auto canon = fs::canonical(root);
    if (!canon || *canon != root) return Found{};
    auto listing = fs::list_directory(root);
    if (listing.open_failed || listing.read_failed) return fail(listing.error);
    for (const auto& item : listing.entries) {
        if (!is_backup_run_folder(item)) continue;
        const stdfs::path folder = root / item.name;
        auto item_canon = fs::canonical(folder);
        if (!item_canon || *item_canon != folder) continue;
        const stdfs::path candidate = folder / entry.filename();
        auto same = same_content(entry, candidate);
        if (!same) return same.failure();
        if (*same) return Found{candidate};
    }
    return Found{};
}

Status copy_verified(const stdfs::path& source, const stdfs::path& destination) {
    auto m = fs::metadata_nofollow(source);
    if (!m.metadata) return fail(m.error);
    if (m.metadata->is_reparse()) return fail("Mod contains a symbolic link or junction");
    if (m.metadata->kind == fs::Kind::directory) {
        auto made = fs::create_directory(destination);
        if (!made.ok) return fail(made.error);
        auto listing = fs::list_directory(source);
        if (listing.open_failed || listing.read_failed) return fail(listing.error);
        for (const auto& e : listing.entries) {
            auto r = copy_verified(source / e.name, destination / e.name);
            if (!r) return r;
        }
        return {};
    }
    if (m.metadata->kind == fs::Kind::file) return copy_file_verified(source, destination);
    // A pipe, socket or device cannot be copied; this text reaches the player inside the
    // backup failure message, so it is in their language like its neighbours there.
    return fail("ม็อดมีรายการที่ไม่ใช่ไฟล์หรือโฟลเดอร์ปกติ");
}

Status ensure_archive_folder(const stdfs::path& path) {
    auto made = fs::create_directory(path);
    if (!made.ok && !made.already_exists) return fail(made.error);
    auto canon = fs::canonical(path);
    if (!canon) return canon.failure();
    if (!fs::is_directory_following(path) || *canon != path) return fail("Archive location is not a regular directory");
    return {};
}

Result<InstallOutcome> install_mods(InstallInputs in) {
    // 1. Second scan, ignoring this run's own downloads.
    const auto selected = select_mod_files(in.all_files, in.opt_outs);
    std::vector<stdfs::path> ignore;
    for (const auto& d : in.downloads) ignore.push_back(d.temporary_path());
    auto scanned = scan_mods_folder(in.mods_folder, selected, in.all_files, ignore);
    if (!scanned) return scanned.failure();
    const ModScan& scan = *scanned;

    // 2. A download whose target became valid meanwhile is dropped (its file deleted).
    std::vector<DownloadedFile> needed;
    for (auto& d : in.downloads)
        if (!scan.verified.contains(d.final_path().filename().string())) needed.push_back(std::move(d));
    in.downloads.clear();
    if (selected.size() != needed.size() + scan.verified.size())
        return fail("ไฟล์ม็อดเปลี่ยนระหว่างตรวจ กรุณาลองใหม่");

    std::vector<MoveRecord> download_moves;
    for (const auto& d : needed) download_moves.push_back({d.temporary_path(), false, d.final_path()});

    // 3. Nothing to take away: only renames of downloads, no rollback folder.
    if (scan.foreign.empty() && scan.stale.empty()) {
        auto moved = move_all_or_undo(download_moves, std::nullopt);
        if (!moved) return moved.failure();
        return InstallOutcome{std::nullopt, selected.size(), 0};
    }

    // 4. Backups live outside the game folder.
    const char* k_no_backup_place = "หาโฟลเดอร์สำรองนอกเกมใน Windows ไม่ได้";
    if (!in.local_data_dir.has_filename() || !in.local_data_dir.has_parent_path()) return fail(k_no_backup_place);
    auto data_parent = fs::canonical(in.local_data_dir.parent_path());
    if (!data_parent) return fail(k_no_backup_place);
    const stdfs::path backup_location = *data_parent / in.local_data_dir.filename();
    if (fs::is_inside(backup_location, in.game_folder)) return fail(k_no_backup_place);
    const stdfs::path backup_root = backup_location / "Tolvane Mod Backups";
    std::optional<stdfs::path> second_root;
    if (in.game_folder.has_parent_path() && in.game_folder.parent_path() != in.game_folder)
        second_root = in.game_folder.parent_path() / "Tolvane Mod Backups";

    // 5. Foreign entries with an identical earlier copy need no new backup.
    struct BackedUp {
        ScanEntry entry;
        stdfs::path copy;
    };
    std::vector<ScanEntry> needs_backup;
    std::vector<BackedUp> already;
    for (const auto& e : scan.foreign) {
        auto found = find_identical_backup(backup_root, e.path);
        if (found && !*found && second_root) found = find_identical_backup(*second_root, e.path);
        if (!found) return fail("ตรวจไฟล์สำรองม็อดไม่ได้");
        if (*found) already.push_back({e, **found});
        else needs_backup.push_back(e);
    }

    // 6.
    std::optional<stdfs::path> final_backup;
    if (!needs_backup.empty()) {
        auto ok = ensure_archive_folder(backup_location);
        if (ok) ok = ensure_archive_folder(backup_root);
        if (!ok) return fail("สร้างโฟลเดอร์สำรองใน Windows ไม่ได้ (" + ok.error() + ")");
        final_backup = backup_root / run_id_text(in.run);
    }

    // 7.
    const stdfs::path rollback = rollback_folder_path(in.mods_folder, in.run);
    if (auto made = fs::create_directory(rollback); !made.ok)
        return fail("เตรียมที่พักไฟล์ม็อดไม่ได้ ตรวจสิทธิ์ที่ " + in.mods_folder.string() + " (" + made.error + ")");

    // 8. Indexes inside the rollback folder cannot collide.
    std::vector<MoveRecord> moves;
    std::size_t index = 0;
    auto park = [&](const ScanEntry& e) {
        moves.push_back({e.path, e.directory_like, rollback / std::to_string(index++)});
    };
    for (const auto& e : needs_backup) park(e);
    for (const auto& b : already) park(b.entry);
    for (const auto& e : scan.stale) park(e);
    moves.insert(moves.end(), download_moves.begin(), download_moves.end());

    // 9.
    if (auto moved = move_all_or_undo(moves, rollback); !moved) {
        (void)fs::remove_empty_directory(rollback);
        return moved.failure();
    }

    // 10. The earlier copies must still match what was just moved aside.
    for (std::size_t k = 0; k < already.size(); ++k) {
        auto same = same_content(moves[needs_backup.size() + k].to, already[k].copy);
        if (same && *same) continue;
        if (undo_moves(moves)) {
            (void)fs::remove_empty_directory(rollback);
            return fail("สำเนาม็อดเปลี่ยนระหว่างตรวจ คืนไฟล์เกมแล้ว กรุณาลองใหม่");
        }
        return fail("คืนไฟล์ม็อดได้ไม่ครบ ตรวจ " + rollback.string());
    }

    // 11. Copies are taken from the rollback folder, after the entries left the game.
    if (final_backup) {
        const stdfs::path pending = backup_root / (".pending-" + run_id_text(in.run));
        bool pending_made = false;
        Status step;
        if (auto made = fs::create_directory(pending); made.ok) pending_made = true;
        else step = fail(made.error);
        for (std::size_t i = 0; step && i < needs_backup.size(); ++i)
            step = copy_verified(moves[i].to, pending / needs_backup[i].path.filename());
        if (step) step = fs::rename_no_replace(pending, *final_backup);
        if (!step) {
            if (pending_made) remove_checked_tree(pending, backup_root);
            if (undo_moves(moves)) {
                (void)fs::remove_empty_directory(rollback);
                return fail("สำรองม็อดไม่สำเร็จ คืนไฟล์เกมแล้ว (" + step.error() + ")");
            }
            return fail("สำรองม็อดไม่สำเร็จและคืนไฟล์ได้ไม่ครบ ตรวจ " + rollback.string());
        }
    }

    // 12.
    auto canon = fs::canonical(rollback);
    if (!canon || *canon != rollback || canon->parent_path() != in.mods_folder)
        return fail("ตำแหน่งที่พักม็อดเปลี่ยนระหว่างติดตั้ง");
    if (!fs::remove_tree(rollback)) return fail("ล้างไฟล์พักหลังสำรองม็อดไม่ได้ ตรวจ " + rollback.string());

    // 13.
    return InstallOutcome{final_backup, selected.size(), needs_backup.size()};
}

}  // namespace tolvane::mods
