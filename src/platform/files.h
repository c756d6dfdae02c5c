#pragma once
// The file operations of the mod synchronisation, shaped after the Windows calls they
// stand for: metadata without following links (a symbolic link plays the part of a
// name-surrogate reparse point), canonical path = final-path resolution, rename that
// never replaces, create-new, flush. Every operation that changes the disk reports to an
// optional hook afterwards, so a test can stop the process right after any one of them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvane::platform::files {

namespace stdfs = std::filesystem;

// The system's text for an error number: "<strerror> (os error N)".
std::string os_error_text(int error_number);

enum class Kind { file, directory, link, other };

struct Metadata {
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    // A link (any target) stands for a name-surrogate reparse point.
    bool is_reparse() const { return kind == Kind::link; }
};

// Metadata without following links. `not_found` is set when the path does not exist.
struct MetadataResult {
    std::optional<Metadata> metadata;
    bool not_found = false;
    std::string error;  // set on any other failure
};
MetadataResult metadata_nofollow(const stdfs::path& p);

// Following links: is it a directory?
bool is_directory_following(const stdfs::path& p);

// realpath: the final path with every link resolved.
Result<stdfs::path> canonical(const stdfs::path& p);
// Whether two final paths name the same place by the file system's own rule: NTFS finds a
// name in any letter case (and `canonical` gives the case on disk), Linux compares bytes.
bool same_final_path(const stdfs::path& a, const stdfs::path& b);

struct DirEntry {
    std::string name;
    Kind kind = Kind::other;  // from the listing, without following links
    bool directory_like() const { return kind == Kind::directory || kind == Kind::link; }
};
// Failure to start the listing and failure while reading an entry are told apart.
struct Listing {
    std::vector<DirEntry> entries;
    bool open_failed = false;
    bool read_failed = false;
    std::string error;
};
Listing list_directory(const stdfs::path& dir);

// --- Operations that change the disk; each one calls the hook after it succeeded. ---

enum class Op { rename, create_directory, create_file, write, flush, remove_file, remove_directory };
const char* op_name(Op op);

using AfterOperationHook = std::function<void(Op, const stdfs::path&)>;
// Process-wide; meant for the fault-injection test program.
void set_after_operation_hook(AfterOperationHook hook);
// Called by each platform's operations after they succeeded.
void notify_after_operation(Op op, const stdfs::path& p);

// Rename that fails when the destination exists (files and folders alike).
Status rename_no_replace(const stdfs::path& from, const stdfs::path& to);
// Creates one folder, not its parents. `already_exists` tells EEXIST apart.
struct CreateDirResult {
    bool ok = false;
    bool already_exists = false;
    std::string error;
};
CreateDirResult create_directory(const stdfs::path& p);
// Creates the folder and its missing parents.
Status create_directories(const stdfs::path& p);
Status remove_file(const stdfs::path& p);
Status remove_empty_directory(const stdfs::path& p);
// Deletes a tree without ever following a link: a link inside is removed as itself.
// The caller checks where the tree is before calling this.
Status remove_tree(const stdfs::path& p);

// A file opened for writing, created new (fails when anything exists under the name,
// links included). Closed on destruction.
class NewFile {
public:
    // `owner_only`: readable and writable by the user alone (keys, the registry hive).
    static Result<NewFile> create(const stdfs::path& p, bool owner_only = false);
    NewFile(NewFile&& o) noexcept;
    NewFile& operator=(NewFile&& o) noexcept;
    ~NewFile();
    Status write(std::string_view bytes);
    Status flush();
    void close();
    const stdfs::path& path() const { return m_path; }

private:
#ifdef _WIN32
    NewFile(void* handle, stdfs::path p) : m_handle(handle), m_path(std::move(p)) {}
    void* m_handle = nullptr;  // HANDLE; null when closed
#else
    NewFile(int fd, stdfs::path p) : m_fd(fd), m_path(std::move(p)) {}
    int m_fd = -1;
#endif
    stdfs::path m_path;
    std::uint64_t m_written = 0;   // bytes written so far
    std::uint64_t m_kicked = 0;    // bytes already handed to write-back
};

// Which file a handle reaches and the state the system keeps for it: while every field
// is unchanged the system has seen no write to the file. Linux: device, inode, size and the
// modification and change times; Windows: volume serial, 128-bit file id, size and the
// last-write and change times. Times are nanoseconds since 1970.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file opened for reading without following a link in its last component. Closed on
// destruction.
class ReadFile {
public:
    static Result<ReadFile> open(const stdfs::path& p);
    // Opened so that, while it stays open, no one can write, rename or delete the file:
    // Windows shares reading alone (a program can still be started from it); Linux has no
    // such lock and opens it as `open` does. Refuses a link or other reparse point.
    static Result<ReadFile> open_held(const stdfs::path& p);
    // The identity of the open file; fails for anything but a regular file.
    Result<FileIdentity> identity() const;
    ReadFile(ReadFile&& o) noexcept;
    ReadFile& operator=(ReadFile&& o) noexcept;
    ~ReadFile();
    // Up to `capacity` bytes into `buffer`; 0 at the end of the file.
    Result<std::size_t> read(char* buffer, std::size_t capacity);

private:
#ifdef _WIN32
    explicit ReadFile(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;  // HANDLE; null when closed
#else
    explicit ReadFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
#endif
};

// Reads a whole small file. `not_found` set when it does not exist.
struct ReadResult {
    std::optional<std::string> bytes;
    bool not_found = false;
    std::string error;
};
ReadResult read_file(const stdfs::path& p);

// Component-wise prefix test, case-sensitive.
bool is_inside(const stdfs::path& inner, const stdfs::path& outer);

}  // namespace tolvane::platform::files
