/*
 * Linux side of the files interface: type and size lookups, directory listing, creating and
 * removing folders and whole trees, and the NewFile and ReadFile descriptor wrappers. Every change
 * that succeeds is reported through notify_after_operation with its Op and path, and a failed one
 * never is. Failures carry the system message and errno through os_error_text and fail_os. A
 * NewFile is made by create, then written and flushed, and its descriptor is released by close or
 * by the destructor.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/os_error.h"

namespace tolvane::platform::files {

namespace {

// Called only after the system call has succeeded, so the hook sees finished operations only.
void after(Op op, const stdfs::path& p) { notify_after_operation(op, p); }

// Sockets, FIFOs and devices all map to Kind::other.
Kind kind_of(mode_t m) {
    if (S_ISREG(m)) return Kind::file;
    if (S_ISDIR(m)) return Kind::directory;
    if (S_ISLNK(m)) return Kind::link;
    return Kind::other;
}

// errno is copied first, before building the message can overwrite it.
Failure last_error() {
    const int e = errno;
    return fail_os(os_error_text(e), e);
}

}  // namespace

std::string os_error_text(int error_number) { return platform::system_error_text(error_number); }

// lstat reports a link as a link, with the link's own size. not_found is set only for ENOENT,
// while error text is set for every failure.
MetadataResult metadata_nofollow(const stdfs::path& p) {
    MetadataResult r;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) r.not_found = true;
        r.error = os_error_text(errno);
        return r;
    }
    r.metadata = Metadata{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
    return r;
}

bool is_directory_following(const stdfs::path& p) { return platform::is_directory(p); }

// With a null buffer, realpath allocates the result, which is copied and then freed. It fails if
// any part of the path is missing.
Result<stdfs::path> canonical(const stdfs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return last_error();
    stdfs::path out(resolved);
    std::free(resolved);
    return out;
}

bool same_final_path(const stdfs::path& a, const stdfs::path& b) { return platform::same_path(a, b); }

// On a read error the entries gathered so far are returned with read_failed set.
Listing list_directory(const stdfs::path& dir) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        out.open_failed = true;
        out.error = os_error_text(errno);
        return out;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // to tell them apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                out.read_failed = true;
                out.error = os_error_text(errno);
            }
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{name, Kind::other};
        switch (e->d_type) {
            case DT_REG: entry.kind = Kind::file; break;
            case DT_DIR: entry.kind = Kind::directory; break;
            case DT_LNK: entry.kind = Kind::link; break;
            // Some file systems leave d_type unset; fstatat against the open folder, without
            // following links, then supplies the kind.
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    out.read_failed = true;
                    out.error = os_error_text(errno);
                    ::closedir(d);
                    return out;
                }
                entry.kind = kind_of(st.st_mode);
                break;
            }
            default: entry.kind = Kind::other; break;
        }
        out.entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

// Fails if anything already exists at `to`; the hook is given the destination.
Status rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    if (int e = platform::rename_no_replace(from, to); e != 0) return fail(os_error_text(e));
    after(Op::rename, to);
    return {};
}

// already_exists lets create_directories accept a folder that appeared in the meantime. The mode
// 0755 is further reduced by the umask.
CreateDirResult create_directory(const stdfs::path& p) {
    CreateDirResult r;
    if (::mkdir(p.c_str(), 0755) != 0) {
        r.already_exists = errno == EEXIST;
        r.error = os_error_text(errno);
        return r;
    }
    r.ok = true;
    after(Op::create_directory, p);
    return r;
}

// Parents are created first, recursively: for a/b/c that is a, then a/b, then a/b/c. The
// parent_path() != p test stops at "/", whose parent is itself. EEXIST counts as success only if
// the path is now a folder, so a file in the way is an error.
Status create_directories(const stdfs::path& p) {
    if (is_directory_following(p)) return {};
    if (p.has_parent_path() && p.parent_path() != p) {
        auto parent = files::create_directories(p.parent_path());
        if (!parent) return parent;
    }
    auto r = files::create_directory(p);
    if (r.ok || (r.already_exists && is_directory_following(p))) return {};
    return fail(r.error);
}

// unlink fails on a folder; use remove_tree for those.
Status remove_file(const stdfs::path& p) {
    if (::unlink(p.c_str()) != 0) return last_error();
    after(Op::remove_file, p);
    return {};
}

Status remove_empty_directory(const stdfs::path& p) {
    if (::rmdir(p.c_str()) != 0) return last_error();
    after(Op::remove_directory, p);
    return {};
}

namespace {

// Closes its descriptor once on destruction; copying is deleted so that no descriptor is closed
// twice, and a failed open (-1) holds nothing.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// O_DIRECTORY and O_NOFOLLOW make a link fail with ELOOP and a non-folder fail with ENOTDIR;
// empty_directory_at and remove_tree rely on exactly these codes.
int open_directory_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Empties the folder open as `dir`. Everything is reached through open folder handles,
// never by path: an entry swapped for a link meanwhile is removed as the link, and
// nothing behind it is touched. `shown` is the folder's path, for the hook only.
Status empty_directory_at(int dir, const stdfs::path& shown) {
    // All names are read before anything is removed, because whether readdir still reports entries
    // added or removed after the stream was opened is unspecified.
    std::vector<std::string> names;
    {
        // fdopendir takes over the descriptor it is given and closedir closes it, so a second
        // descriptor is opened and `dir` stays usable for the unlinkat calls below.
        const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing_fd < 0) return last_error();
        DIR* d = ::fdopendir(listing_fd);
        if (!d) {
            const Failure f = last_error();
            ::close(listing_fd);
            return f;
        }
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        // Saved before closedir, which may change errno.
        const int read_error = errno;
        ::closedir(d);
        if (read_error != 0) return fail_os(os_error_text(read_error), read_error);
    }
    // ENOENT means the entry vanished in the meantime and is skipped. Any other error stops at
    // once, leaving what was already removed removed.
    for (const auto& name : names) {
        Fd child(open_directory_at(dir, name.c_str()));
        if (child.get() >= 0) {
            // The child descriptor stays open during the recursion, so nesting depth equals the
            // number of folder descriptors held.
            auto emptied = empty_directory_at(child.get(), shown / name);
            if (!emptied) return emptied;
            // Fails if the name no longer is that folder (a link now): nothing is followed.
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
            after(Op::remove_directory, shown / name);
        } else if (errno == ENOTDIR || errno == ELOOP) {
            // A file, a link or anything else that is not a folder; fails if a folder was
            // put there meanwhile.
            if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
            after(Op::remove_file, shown / name);
        } else if (errno != ENOENT) {
            return last_error();
        }
    }
    return {};
}

}  // namespace

// A non-folder, including a link to a folder, is unlinked as itself and never followed. The top
// folder is emptied through its descriptor and then removed by path with rmdir.
Status remove_tree(const stdfs::path& p) {
    auto m = metadata_nofollow(p);
    if (!m.metadata) return fail(m.error);
    if (m.metadata->kind != Kind::directory) return files::remove_file(p);
    Fd dir(open_directory_at(AT_FDCWD, p.c_str()));
    if (dir.get() < 0) {
        // Swapped for something else since it was looked at: removed as itself.
        if (errno == ENOTDIR || errno == ELOOP) return files::remove_file(p);
        return last_error();
    }
    auto emptied = empty_directory_at(dir.get(), p);
    if (!emptied) return emptied;
    return files::remove_empty_directory(p);
}

// O_EXCL with O_NOFOLLOW fails with EEXIST if anything, even a dangling link, is at p. owner_only
// picks 0600 over 0644, before the umask.
Result<NewFile> NewFile::create(const stdfs::path& p, bool owner_only) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) return last_error();
    after(Op::create_file, p);
    return NewFile(fd, p);
}

// The source's descriptor is set to -1, so only one object ever closes it.
NewFile::NewFile(NewFile&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)), m_path(std::move(o.m_path)), m_written(o.m_written), m_kicked(o.m_kicked) {}

// The current descriptor is closed first, and self-assignment is a no-op.
NewFile& NewFile::operator=(NewFile&& o) noexcept {
    if (this != &o) {
        close();
        m_fd = std::exchange(o.m_fd, -1);
        m_path = std::move(o.m_path);
        m_written = o.m_written;
        m_kicked = o.m_kicked;
    }
    return *this;
}

NewFile::~NewFile() { close(); }

// O_NOFOLLOW makes the open fail if the last path component is a link.
Result<ReadFile> ReadFile::open(const stdfs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    return ReadFile(fd);
}

Result<ReadFile> ReadFile::open_held(const stdfs::path& p) { return open(p); }

// Only regular files have an identity. The inode is stored low byte first in id[0..7], so inode
// 0x0102 gives id[0]=0x02 and id[1]=0x01. Times are whole nanoseconds: tv_sec 2 with tv_nsec 5
// gives 2000000005.
Result<FileIdentity> ReadFile::identity() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return fail_os(os_error_text(EINVAL), EINVAL);
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    for (std::size_t i = 0; i < 8; ++i) id.id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.changed_ns = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

ReadFile::ReadFile(ReadFile&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// Retries on EINTR. A result of 0 means end of file, and a short count is possible, so callers
// loop.
Result<std::size_t> ReadFile::read(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

// Safe to call twice, since the descriptor is reset to -1. It does not flush.
void NewFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Loops over partial writes until all bytes are out, counting them in m_written; the hook fires
// once per call, after the last byte.
Status NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        m_written += static_cast<std::uint64_t>(n);
    }
    // Start write-back of every full 8 MiB as it arrives, so the final flush of a
    // gigabyte-sized mod does not wait for all of it at once.
    constexpr std::uint64_t k_kick = 8u << 20;
    // Example: writes that reach 9 MiB with m_kicked at 0 start write-back of 0..9 MiB and set
    // m_kicked to 9 MiB, so the next start comes at 17 MiB. Its result is ignored; flush is where
    // durability is checked.
    if (m_written - m_kicked >= k_kick) {
        (void)::sync_file_range(m_fd, static_cast<off_t>(m_kicked), static_cast<off_t>(m_written - m_kicked),
                                SYNC_FILE_RANGE_WRITE);
        m_kicked = m_written;
    }
    after(Op::write, m_path);
    return {};
}

// fsync covers the file's data only; the folder entry is synced by save_file_atomically.
Status NewFile::flush() {
    if (::fsync(m_fd) != 0) return last_error();
    after(Op::flush, m_path);
    return {};
}

// Unlike ReadFile::open this follows links and has no size cap. A read error discards what was
// read and leaves bytes unset.
ReadResult read_file(const stdfs::path& p) {
    ReadResult r;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.not_found = errno == ENOENT;
        r.error = os_error_text(errno);
        return r;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = os_error_text(errno);
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    r.bytes = std::move(out);
    return r;
}

}  // namespace tolvane::platform::files
