/*
 * Reads, writes and retires the failed-install note kept in the launcher's local data folder.
 * read_failed_update loads the file, refusing anything over 4096 bytes, and hands it to
 * parse_failed_update, which accepts only three newline-terminated lines in fixed key order whose
 * version parses as a semantic version. failed_update_text turns a parsed note into the player's
 * message. record_hand_over writes the handover form of the note before an installer starts.
 * tidy_update_files, run at start, empties the download folder and deletes the note once it is
 * unreadable or names a version not newer than the running one.
 */
#include "update/failed_update.h"

#include "base/path_text.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "update/updater.h"

namespace tolvane {

namespace files = platform::files;
namespace stdfs = std::filesystem;

namespace {

// The installer writes three short lines; anything much larger is not its note.
constexpr std::size_t k_max_note_bytes = 4096;

// Drops a multi-byte character that the installer's byte cut left incomplete at the end.
std::string without_cut_character(std::string s) {
    // Walks back over trailing continuation bytes (10xxxxxx), at most three, to where the last
    // character's lead byte should be. Example: "ab\xE0\xB8" stops with start at 3, so the lead is
    // 0xE0, which wants 3 bytes. Only 2 are present, so the string is cut to "ab".
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 && s.size() - start < 3) --start;
    // An empty string, or one made only of continuation bytes, has no lead byte to judge and is
    // returned unchanged.
    if (start == 0) return s;
    const unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // An ASCII last byte or a complete character keeps the string whole; only a lead byte with too
    // few bytes after it is dropped along with them.
    if (lead >= 0x80 && s.size() - (start - 1) < want) s.resize(start - 1);
    return s;
}

}  // namespace

std::optional<FailedUpdate> parse_failed_update(std::string_view text) {
    constexpr std::string_view keys[] = {"version=", "reason=", "detail="};
    std::string values[3];
    // Each line must start with its own key, in the order version, reason, detail, and end in
    // '\n'. The value is everything after the key up to that newline.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos || !text.starts_with(keys[i])) return std::nullopt;
        values[i] = std::string(text.substr(keys[i].size(), nl - keys[i].size()));
        text.remove_prefix(nl + 1);
    }
    // Bytes after the third newline, or an empty reason, refuse the note. An empty detail is
    // allowed, as the handover form writes it.
    if (!text.empty() || values[1].empty()) return std::nullopt;
    auto version = parse_semver(values[0]);
    if (!version) return std::nullopt;
    // The version text is kept exactly as written beside its parsed form. Only the detail is
    // trimmed; the reason is later compared whole.
    return FailedUpdate{std::move(version).value(), values[0], values[1], without_cut_character(values[2])};
}

std::optional<FailedUpdate> read_failed_update(const stdfs::path& local_data_dir) {
    auto read = files::read_file(local_data_dir / path_from_utf8(k_failed_update_file));
    // A missing or unreadable file and one over the cap both read as no note, the same as a
    // malformed one.
    if (!read.bytes || read.bytes->size() > k_max_note_bytes) return std::nullopt;
    return parse_failed_update(*read.bytes);
}

Status record_hand_over(const stdfs::path& local_data_dir, std::string_view version_text) {
    // The folder is created first so the note can be written on a first run; its failure is
    // returned unchanged.
    if (auto made = files::create_directories(local_data_dir); !made) return made;
    // This is the form parse_failed_update accepts. If version_text is not a semantic version, the
    // note later reads as unreadable and tidy_update_files deletes it.
    const std::string note = "version=" + std::string(version_text) + "\nreason=handover\ndetail=\n";
    // replace_file_contents reports an OS error number, zero meaning success, which becomes a
    // failure carrying the OS's text.
    if (const int e = platform::replace_file_contents(local_data_dir / path_from_utf8(k_failed_update_file), note); e != 0)
        return fail_os(files::os_error_text(e), e);
    return {};
}

std::string failed_update_text(const FailedUpdate& failed) {
    std::string why;
    // Any reason not listed, including handover, gets the general text.
    if (failed.reason == "damaged") why = "ไฟล์ติดตั้งเสียหาย";
    else if (failed.reason == "space") why = "พื้นที่ว่างบนดิสก์ไม่พอ";
    else if (failed.reason == "extract") why = "แตกไฟล์รุ่นใหม่ไม่สำเร็จ";
    else if (failed.reason == "switch") why = "สลับไปใช้รุ่นใหม่ไม่สำเร็จ";
    else if (failed.reason == "start") why = "รุ่นใหม่เปิดไม่ขึ้น";
    else why = "ตัวติดตั้งทำงานไม่สำเร็จ";
    // The detail is added in parentheses only when present.
    if (!failed.detail.empty()) why += " (" + failed.detail + ")";
    return "อัปเดต Launcher เป็นรุ่น " + failed.version_text + " ไม่สำเร็จ: " + why +
           " จึงยังใช้รุ่นเดิมอยู่ กด \"ตรวจอัปเดต\" เพื่อลองอีกครั้ง";
}

void tidy_update_files(const stdfs::path& local_data_dir, const SemVer& current) {
    const stdfs::path downloads = local_data_dir / path_from_utf8(k_update_download_folder);
    // A link in the folder's place is not ours to empty.
    auto meta = files::metadata_nofollow(downloads);
    // A missing folder gives no metadata and is skipped. Removal results are discarded, so one
    // entry that cannot go does not stop the rest.
    if (meta.metadata && meta.metadata->kind == files::Kind::directory) {
        for (const auto& entry : files::list_directory(downloads).entries) {
            const stdfs::path p = downloads / path_from_utf8(entry.name);
            if (entry.kind == files::Kind::directory) (void)files::remove_tree(p);
            else (void)files::remove_file(p);
        }
    }
    const stdfs::path note = local_data_dir / path_from_utf8(k_failed_update_file);
    // Only an existing note is judged. One that fails to read or parse, including one over 4096
    // bytes, is deleted. Example: running 0.1.13, a note for 0.1.13 compares 0 and is removed,
    // while a note for 0.1.14 stays.
    if (files::metadata_nofollow(note).not_found) return;
    auto failed = read_failed_update(local_data_dir);
    if (!failed || compare_precedence(failed->version, current) <= 0) (void)files::remove_file(note);
}

}  // namespace tolvane
