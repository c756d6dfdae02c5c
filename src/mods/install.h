#pragma once
// The install transaction: turns the mods folder into exactly the selected files. Every
// entry that must go is first renamed into a private rollback folder inside the mods
// folder, foreign entries are copied (and verified) outside the game folder, and only
// then is the rollback folder deleted. Any failure renames everything back, last first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mods/manifest.h"
#include "mods/scan.h"

namespace tolvane::mods {

struct InstallInputs {
    std::vector<ModFile> all_files;
    OptOuts opt_outs;
    stdfs::path game_folder;     // canonical
    stdfs::path mods_folder;     // canonical Paks joined with "~mods"
    stdfs::path local_data_dir;  // the application local data folder
    RunId run = 0;
    std::vector<DownloadedFile> downloads;
    DigestCache* digests = nullptr;  // for the second scan, when the sync keeps one
};

struct InstallOutcome {
    std::optional<stdfs::path> backup_folder;  // only when this run made one
    std::uint64_t selected_count = 0;
    std::uint64_t backed_up_count = 0;
};

Result<InstallOutcome> install_mods(InstallInputs in);

struct MoveRecord {
    stdfs::path from;
    bool directory = false;
    stdfs::path to;
};

// Renames in order; on a failure renames back what was moved, last first.
Status move_all_or_undo(const std::vector<MoveRecord>& list, const std::optional<stdfs::path>& folder);
// Reverts every record, last first, past failures; true when all were reverted.
bool undo_moves(const std::vector<MoveRecord>& list);

// An identical copy of `entry` in one of the numbered run folders of `root`.
Result<std::optional<stdfs::path>> find_identical_backup(const stdfs::path& root, const stdfs::path& entry);
// Same bytes (files) or same tree (folders), never following links.
Result<bool> same_content(const stdfs::path& a, const stdfs::path& b);
// Copies a file or a tree to a new destination, flushes each file and compares digests.
Status copy_verified(const stdfs::path& source, const stdfs::path& destination);
// Creates the folder (not its parents) and checks that it is a real folder where it says.
Status ensure_archive_folder(const stdfs::path& path);

}  // namespace tolvane::mods
