#pragma once
// File-system helpers with the semantics the game-file code relies on: final-path
// resolution, exact path comparison, capped reads of other programs' files, replace by
// rename, rename that never replaces, and flushing. Errors are errno values (0 = ok);
// Win32 error codes on Windows.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The final path: absolute, every link resolved, and the target must exist. Paths
// holding a NUL byte never resolve (they would silently name a shorter path).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// Component by component and case-sensitively; a trailing separator does not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Following links.
bool is_directory(const std::filesystem::path& p);
bool is_regular_file(const std::filesystem::path& p);
// Exists (following links) and is not a directory.
bool exists_not_directory(const std::filesystem::path& p);

// Reads a regular file whole. nullopt when it is missing, not a regular file (a FIFO or
// device is never opened for reading), unreadable, or larger than `max_bytes`.
std::optional<std::string> read_file_capped(const std::filesystem::path& p, std::size_t max_bytes);

// Reads a small file that only this user may read or write: a regular file reached
// without following a link, owned by this user (Linux) and with no access for anyone but
// this user and the system. nullopt when it is missing, anything else, or larger than
// `max_bytes`.
std::optional<std::string> read_private_file(const std::filesystem::path& p, std::size_t max_bytes);

enum class Existing { replace, keep };
enum class Access { shared, owner_only };

// The one atomic save: `content` goes to a new temporary file beside `target`, is flushed,
// renamed into place and the folder flushed, so readers and a power cut see the old
// content or the new, never a part. With Existing::keep an existing `target` is never
// replaced (EEXIST). Errors are errno values (0 = ok); the temporary is always removed.
int save_file_atomically(const std::filesystem::path& target, std::string_view content, Access access,
                         Existing existing);

inline int replace_file_contents(const std::filesystem::path& target, std::string_view content) {
    return save_file_atomically(target, content, Access::shared, Existing::replace);
}

// Renames without ever replacing an existing `to` (EEXIST then).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's or a folder's entry to disk.
int flush_path(const std::filesystem::path& p);

}  // namespace tolvane::platform
