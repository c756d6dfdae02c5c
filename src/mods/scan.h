#pragma once
// What the download phase and the install transaction share: the run id and the names of
// one run's files, the classification of the mods folder, file digests, and the finished
// download that deletes its temporary file unless it was moved into place.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mods/manifest.h"

namespace tolvane::mods {

namespace stdfs = std::filesystem;

__extension__ typedef unsigned __int128 RunId;

// Whole nanoseconds since 1970 from the system clock; 0 before 1970.
RunId take_run_id();
std::string run_id_text(RunId id);
// One or more decimal digits after an optional "+", with a value that fits in 128 bits.
bool is_run_number(std::string_view s);

stdfs::path temporary_download_path(const stdfs::path& mods_folder, const ModFile& f, RunId run);
stdfs::path rollback_folder_path(const stdfs::path& mods_folder, RunId run);
inline constexpr std::string_view k_rollback_prefix = ".tolvane-mod-rollback-";

struct ScanEntry {
    stdfs::path path;
    bool directory_like = false;
};

struct ModScan {
    std::vector<ScanEntry> foreign;
    std::vector<ScanEntry> stale;
    std::set<std::string> verified;  // manifest spelling
};

class DigestCache;

// With `digests`, a file whose size matches is digested through the cache (same verdicts,
// fewer reads); without it every such file is read.
Result<ModScan> scan_mods_folder(const stdfs::path& mods_folder, const std::vector<ModFile>& selected,
                                 const std::vector<ModFile>& all_files, const std::vector<stdfs::path>& ignore,
                                 DigestCache* digests = nullptr);

// 64 lowercase hexadecimal characters, or the system's error text.
Result<std::string> sha256_file_hex(const stdfs::path& p);

// A finished, verified, flushed download. Dropping it deletes the temporary file (after
// a successful rename that path no longer exists and the delete does nothing).
class DownloadedFile {
public:
    DownloadedFile(stdfs::path temporary, stdfs::path final_path)
        : m_temporary(std::move(temporary)), m_final(std::move(final_path)) {}
    DownloadedFile(DownloadedFile&& o) noexcept;
    DownloadedFile& operator=(DownloadedFile&& o) noexcept;
    DownloadedFile(const DownloadedFile&) = delete;
    DownloadedFile& operator=(const DownloadedFile&) = delete;
    ~DownloadedFile();

    const stdfs::path& temporary_path() const { return m_temporary; }
    const stdfs::path& final_path() const { return m_final; }

private:
    void discard();
    stdfs::path m_temporary;
    stdfs::path m_final;
};

}  // namespace tolvane::mods
