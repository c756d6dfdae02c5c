/*
 * Path-level helpers: error text, link-following type checks, size-capped reads, fsync of a path,
 * atomic saves through a temporary file, and renames that refuse to replace. Each rejects paths
 * holding a NUL byte, because the C calls would see only the part before it. Results are errno
 * values (0 for success) or an empty optional; nothing throws.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

#include "platform/fs.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace tolvane::platform {

// Code 13 gives the system's message followed by " (os error 13)".
std::string system_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_suffix(int code) { return ": " + system_error_text(code); }

const int k_os_invalid_argument = EINVAL;
const int k_os_not_supported = ENOSYS;

namespace {

// A path with an embedded NUL would reach the system calls cut short, so every entry point refuses
// it.
bool holds_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// stat follows links, so a link to a folder counts as a folder; an empty path is false.
bool stat_follow(const std::filesystem::path& p, struct stat& st) {
    return !p.empty() && !holds_nul(p) && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
    if (p.empty() || holds_nul(p)) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
    if (!r) return std::nullopt;
    return std::filesystem::path(r.get());
}

bool is_directory(const std::filesystem::path& p) {
    struct stat st {};
    return stat_follow(p, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return stat_follow(p, st) && S_ISREG(st.st_mode);
}

// True for files, FIFOs, devices and the like; false for a missing path and for folders.
bool exists_not_directory(const std::filesystem::path& p) {
    struct stat st {};
    return stat_follow(p, st) && !S_ISDIR(st.st_mode);
}

// The size is checked from fstat before reading and again against the bytes actually read. Links
// are followed, and anything not a regular file is refused.
std::optional<std::string> read_file_capped(const std::filesystem::path& p, std::size_t max_bytes) {
    if (p.empty() || holds_nul(p)) return std::nullopt;
    // O_NONBLOCK: opening a FIFO planted under an expected name must not hang the caller.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.reserve(std::size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The file may grow after fstat; the cap holds for what is actually read.
        if (out.size() + std::size_t(n) > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

// Besides the cap, the file must not be a link, must belong to the effective user and must have no
// group or other permission bits (mode & 077), so a file others could have written is ignored.
std::optional<std::string> read_private_file(const std::filesystem::path& p, std::size_t max_bytes) {
    if (p.empty() || holds_nul(p)) return std::nullopt;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        std::uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + std::size_t(n) > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

// Opened read-only, so folders work too; the open or fsync error is returned as errno.
int flush_path(const std::filesystem::path& p) {
    if (holds_nul(p)) return EINVAL;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// The temporary file sits in the target's own folder so the rename stays on one file system: for
// /a/b.json it is /a/.b.json.<random>.tmp. A result without an OS code becomes EIO. The temporary
// file is unlinked on any failure, and a failed folder sync after a completed rename is not
// reported.
int save_file_atomically(const std::filesystem::path& target, std::string_view content, Access access,
                         Existing existing) {
    if (target.empty() || holds_nul(target) || !target.has_filename()) return EINVAL;
    // A bare file name is saved in the current folder.
    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::random_device rd;
    const auto tmp = dir / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
    // Created new (never an existing file or link), written whole and flushed before the
    // rename, so a reader or a power cut sees the old content or the new, never a part.
    auto file = files::NewFile::create(tmp, access == Access::owner_only);
    if (!file) return file.os_code() ? file.os_code() : EIO;
    Status done = file->write(content);
    if (done) done = file->flush();
    file->close();
    int rc = done ? 0 : (done.os_code() ? done.os_code() : EIO);
    if (rc == 0) {
        // replace uses plain rename; otherwise renameat2 with RENAME_NOREPLACE fails with EEXIST
        // when the target exists.
        const bool moved = existing == Existing::replace
                               ? ::rename(tmp.c_str(), target.c_str()) == 0
                               : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved) rc = errno;
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    if (flush_path(dir) == 0) files::notify_after_operation(files::Op::flush, dir);
    return 0;
}

// Relative paths resolve against the current folder; fails with EEXIST if `to` exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (holds_nul(from) || holds_nul(to)) return EINVAL;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return 0;
}

}  // namespace tolvane::platform
