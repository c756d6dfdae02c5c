#include "mods/install.h"

#include "base/path_text.h"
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
        if (folder) return fail("จัดม็อดไม่สำเร็จและคืนไฟล์ได้ไม่ครบ ตรวจโฟลเดอร์สำรอง " + path_to_utf8(*folder));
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
            auto same = same_content(a / path_from_utf8(e.name), b / path_from_utf8(e.name));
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
        const stdfs::path folder = root / path_from_utf8(item.name);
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
            auto r = copy_verified(source / path_from_utf8(e.name), destination / path_from_utf8(e.name));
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

namespace {

// Where this run's backups go: outside the game folder, plus an older place beside the
// game that earlier versions used, searched for identical copies too.
struct BackupPlaces {
    stdfs::path location;  // the local data folder, resolved
    stdfs::path root;      // location / "Tolvane Mod Backups"
    std::optional<stdfs::path> second_root;
};

// A foreign entry that already has an identical copy from an earlier run.
struct BackedUp {
    ScanEntry entry;
    stdfs::path copy;
};

struct ForeignPlan {
    std::vector<ScanEntry> needs_backup;
    std::vector<BackedUp> already;
};

// The folder is scanned again, ignoring this run's own downloads: anything may have
// changed while they were fetched.
Result<ModScan> rescan(const InstallInputs& in, const std::vector<ModFile>& selected) {
    std::vector<stdfs::path> ignore;
    for (const auto& d : in.downloads) ignore.push_back(d.temporary_path());
    return scan_mods_folder(in.mods_folder, selected, in.all_files, ignore, in.digests);
}

// A download whose target became valid meanwhile is dropped (its file deleted with it).
Result<std::vector<DownloadedFile>> downloads_still_needed(std::vector<DownloadedFile> downloads, const ModScan& scan,
                                                          std::size_t selected_count) {
    std::vector<DownloadedFile> needed;
    for (auto& d : downloads)
        if (!scan.verified.contains(path_to_utf8(d.final_path().filename()))) needed.push_back(std::move(d));
    if (selected_count != needed.size() + scan.verified.size()) return fail("ไฟล์ม็อดเปลี่ยนระหว่างตรวจ กรุณาลองใหม่");
    return needed;
}

Result<BackupPlaces> backup_places(const InstallInputs& in) {
    const char* k_no_backup_place = "หาโฟลเดอร์สำรองนอกเกมใน Windows ไม่ได้";
    if (!in.local_data_dir.has_filename() || !in.local_data_dir.has_parent_path()) return fail(k_no_backup_place);
    auto data_parent = fs::canonical(in.local_data_dir.parent_path());
    if (!data_parent) return fail(k_no_backup_place);
    BackupPlaces places;
    places.location = *data_parent / in.local_data_dir.filename();
    if (fs::is_inside(places.location, in.game_folder)) return fail(k_no_backup_place);
    places.root = places.location / "Tolvane Mod Backups"_path;
    if (in.game_folder.has_parent_path() && in.game_folder.parent_path() != in.game_folder)
        places.second_root = in.game_folder.parent_path() / "Tolvane Mod Backups"_path;
    return places;
}

// Foreign entries with an identical earlier copy need no new backup.
Result<ForeignPlan> plan_foreign_backups(const std::vector<ScanEntry>& foreign, const BackupPlaces& places) {
    ForeignPlan plan;
    for (const auto& e : foreign) {
        auto found = find_identical_backup(places.root, e.path);
        if (found && !*found && places.second_root) found = find_identical_backup(*places.second_root, e.path);
        if (!found) return fail("ตรวจไฟล์สำรองม็อดไม่ได้");
        if (*found) plan.already.push_back({e, **found});
        else plan.needs_backup.push_back(e);
    }
    return plan;
}

// The numbered folder this run's backups will be published under, when there are any.
Result<std::optional<stdfs::path>> prepare_backup_folder(const ForeignPlan& plan, const BackupPlaces& places,
                                                         RunId run) {
    if (plan.needs_backup.empty()) return std::optional<stdfs::path>{};
    auto ok = ensure_archive_folder(places.location);
    if (ok) ok = ensure_archive_folder(places.root);
    if (!ok) return fail("สร้างโฟลเดอร์สำรองใน Windows ไม่ได้ (" + ok.error() + ")");
    return std::optional<stdfs::path>(places.root / path_from_utf8(run_id_text(run)));
}

Status create_rollback_folder(const stdfs::path& rollback, const stdfs::path& mods_folder) {
    if (auto made = fs::create_directory(rollback); !made.ok)
        return fail("เตรียมที่พักไฟล์ม็อดไม่ได้ ตรวจสิทธิ์ที่ " + path_to_utf8(mods_folder) + " (" + made.error + ")");
    return {};
}

// Everything that leaves the folder is parked in the rollback folder under its index (no
// name can collide), in this order: entries to back up, entries already backed up, stale
// files; then the downloads move to their names.
std::vector<MoveRecord> plan_moves(const ForeignPlan& plan, const std::vector<ScanEntry>& stale,
                                   const std::vector<MoveRecord>& download_moves, const stdfs::path& rollback) {
    std::vector<MoveRecord> moves;
    std::size_t index = 0;
    auto park = [&](const ScanEntry& e) { moves.push_back({e.path, e.directory_like, rollback / path_from_utf8(std::to_string(index++))}); };
    for (const auto& e : plan.needs_backup) park(e);
    for (const auto& b : plan.already) park(b.entry);
    for (const auto& e : stale) park(e);
    moves.insert(moves.end(), download_moves.begin(), download_moves.end());
    return moves;
}

// The earlier copies must still match what was just moved aside; otherwise everything
// goes back.
Status check_earlier_copies(const ForeignPlan& plan, const std::vector<MoveRecord>& moves, const stdfs::path& rollback) {
    for (std::size_t k = 0; k < plan.already.size(); ++k) {
        auto same = same_content(moves[plan.needs_backup.size() + k].to, plan.already[k].copy);
        if (same && *same) continue;
        if (undo_moves(moves)) {
            (void)fs::remove_empty_directory(rollback);
            return fail("สำเนาม็อดเปลี่ยนระหว่างตรวจ คืนไฟล์เกมแล้ว กรุณาลองใหม่");
        }
        return fail("คืนไฟล์ม็อดได้ไม่ครบ ตรวจ " + path_to_utf8(rollback));
    }
    return {};
}

// Copies are taken from the rollback folder, after the entries left the game, into a
// pending folder that is published under the run's number only when complete.
Status publish_backups(const ForeignPlan& plan, const std::vector<MoveRecord>& moves, const BackupPlaces& places,
                       const stdfs::path& final_backup, RunId run, const stdfs::path& rollback) {
    const stdfs::path pending = places.root / path_from_utf8(".pending-" + run_id_text(run));
    bool pending_made = false;
    Status step;
    if (auto made = fs::create_directory(pending); made.ok) pending_made = true;
    else step = fail(made.error);
    for (std::size_t i = 0; step && i < plan.needs_backup.size(); ++i)
        step = copy_verified(moves[i].to, pending / plan.needs_backup[i].path.filename());
    if (step) step = fs::rename_no_replace(pending, final_backup);
    if (step) return {};
    if (pending_made) remove_checked_tree(pending, places.root);
    if (undo_moves(moves)) {
        (void)fs::remove_empty_directory(rollback);
        return fail("สำรองม็อดไม่สำเร็จ คืนไฟล์เกมแล้ว (" + step.error() + ")");
    }
    return fail("สำรองม็อดไม่สำเร็จและคืนไฟล์ได้ไม่ครบ ตรวจ " + path_to_utf8(rollback));
}

// The rollback folder is deleted only where it was made: its resolved path must be the
// one created, directly inside the mods folder.
Status clear_rollback_folder(const stdfs::path& rollback, const stdfs::path& mods_folder) {
    auto canon = fs::canonical(rollback);
    if (!canon || !fs::same_final_path(*canon, rollback) || !fs::same_final_path(canon->parent_path(), mods_folder))
        return fail("ตำแหน่งที่พักม็อดเปลี่ยนระหว่างติดตั้ง");
    if (!fs::remove_tree(rollback)) return fail("ล้างไฟล์พักหลังสำรองม็อดไม่ได้ ตรวจ " + path_to_utf8(rollback));
    return {};
}

}  // namespace

Result<InstallOutcome> install_mods(InstallInputs in) {
    const auto selected = select_mod_files(in.all_files, in.opt_outs);
    auto scanned = rescan(in, selected);
    if (!scanned) return scanned.failure();
    const ModScan& scan = *scanned;

    auto needed = downloads_still_needed(std::move(in.downloads), scan, selected.size());
    in.downloads.clear();
    if (!needed) return needed.failure();
    std::vector<MoveRecord> download_moves;
    for (const auto& d : *needed) download_moves.push_back({d.temporary_path(), false, d.final_path()});

    // Nothing to take away: only renames of downloads, no rollback folder.
    if (scan.foreign.empty() && scan.stale.empty()) {
        auto moved = move_all_or_undo(download_moves, std::nullopt);
        if (!moved) return moved.failure();
        return InstallOutcome{std::nullopt, selected.size(), 0};
    }

    auto places = backup_places(in);
    if (!places) return places.failure();
    auto plan = plan_foreign_backups(scan.foreign, *places);
    if (!plan) return plan.failure();
    auto final_backup = prepare_backup_folder(*plan, *places, in.run);
    if (!final_backup) return final_backup.failure();

    const stdfs::path rollback = rollback_folder_path(in.mods_folder, in.run);
    if (auto made = create_rollback_folder(rollback, in.mods_folder); !made) return made.failure();
    const auto moves = plan_moves(*plan, scan.stale, download_moves, rollback);
    if (auto moved = move_all_or_undo(moves, rollback); !moved) {
        (void)fs::remove_empty_directory(rollback);
        return moved.failure();
    }
    if (auto same = check_earlier_copies(*plan, moves, rollback); !same) return same.failure();
    if (*final_backup) {
        auto published = publish_backups(*plan, moves, *places, **final_backup, in.run, rollback);
        if (!published) return published.failure();
    }
    if (auto cleared = clear_rollback_folder(rollback, in.mods_folder); !cleared) return cleared.failure();
    return InstallOutcome{*final_backup, selected.size(), plan->needs_backup.size()};
}

}  // namespace tolvane::mods
