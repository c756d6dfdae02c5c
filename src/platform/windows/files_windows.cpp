// The mod file operations on Win32. A symbolic link or junction (a name-surrogate reparse
// point) is never followed where the Linux build would not follow a link.
#include "platform/files.h"

#include <windows.h>
#include <sddl.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/fs_windows.h"
#include "platform/windows/wide.h"

namespace tolvane::platform::files {

namespace {

using windows::UniqueHandle;

void after(Op op, const stdfs::path& p) { notify_after_operation(op, p); }

Failure failure_of(DWORD e) { return fail_os(os_error_text(int(e)), int(e)); }
Failure last_error() { return failure_of(::GetLastError()); }

// What an opened entry is, from its own attributes (links not followed).
Kind kind_of(DWORD attributes, DWORD tag) {
    if (windows::is_link_tag(attributes, tag)) return Kind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
    return Kind::file;
}

// Opening a link in the last component for reading is refused the way O_NOFOLLOW refuses it.
constexpr DWORD k_is_link = ERROR_CANT_RESOLVE_FILENAME;

}  // namespace

std::string os_error_text(int error_number) { return platform::system_error_text(error_number); }

MetadataResult metadata_nofollow(const stdfs::path& p) {
    MetadataResult r;
    if (p.empty() || windows::holds_nul(p)) {
        r.error = os_error_text(ERROR_INVALID_NAME);
        return r;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = ::GetLastError();
        r.not_found = windows::is_not_found(e);
        r.error = os_error_text(int(e));
        return r;
    }
    DWORD attributes = data.dwFileAttributes, tag = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        UniqueHandle h = windows::open_entry_nofollow(p);
        DWORD e = h ? windows::attribute_tag_of(h.get(), attributes, tag) : ::GetLastError();
        if (e != 0) {
            r.not_found = windows::is_not_found(e);
            r.error = os_error_text(int(e));
            return r;
        }
    }
    const Kind kind = kind_of(attributes, tag);
    const std::uint64_t size =
        kind == Kind::file ? (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
    r.metadata = Metadata{kind, size};
    return r;
}

bool is_directory_following(const stdfs::path& p) { return platform::is_directory(p); }

Result<stdfs::path> canonical(const stdfs::path& p) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    UniqueHandle h(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return last_error();
    stdfs::path out;
    if (DWORD e = windows::final_path_of(h.get(), out); e != 0) return failure_of(e);
    return out;
}

bool same_final_path(const stdfs::path& a, const stdfs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    auto skip_empty = [](auto& it, const stdfs::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;; ++ia, ++ib) {
        skip_empty(ia, a);
        skip_empty(ib, b);
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        const std::wstring& x = ia->native();
        const std::wstring& y = ib->native();
        if (x.size() > INT_MAX || y.size() > INT_MAX) return false;
        // Ordinal, ignoring case through the system's upper-case table: the rule NTFS applies.
        if (::CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) != CSTR_EQUAL) return false;
    }
}

Listing list_directory(const stdfs::path& dir) {
    Listing out;
    if (dir.empty() || windows::holds_nul(dir)) {
        out.open_failed = true;
        out.error = os_error_text(ERROR_INVALID_NAME);
        return out;
    }
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        out.open_failed = true;
        out.error = os_error_text(int(::GetLastError()));
        return out;
    }
    for (;;) {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
            // dwReserved0 holds the reparse tag when the entry is a reparse point.
            const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
            // In the generalised form, so a name with an unpaired surrogate comes back as itself.
            out.entries.push_back(DirEntry{path_to_utf8(stdfs::path(name)), kind_of(data.dwFileAttributes, tag)});
        }
        if (!::FindNextFileW(find, &data)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_NO_MORE_FILES) {
                out.read_failed = true;
                out.error = os_error_text(int(e));
            }
            break;
        }
    }
    ::FindClose(find);
    return out;
}

Status rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    if (int e = platform::rename_no_replace(from, to); e != 0) return failure_of(DWORD(e));
    after(Op::rename, to);
    return {};
}

CreateDirResult create_directory(const stdfs::path& p) {
    CreateDirResult r;
    if (p.empty() || windows::holds_nul(p) || !::CreateDirectoryW(p.c_str(), nullptr)) {
        const DWORD e = p.empty() || windows::holds_nul(p) ? DWORD(ERROR_INVALID_NAME) : ::GetLastError();
        r.already_exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
        r.error = os_error_text(int(e));
        return r;
    }
    r.ok = true;
    after(Op::create_directory, p);
    return r;
}

Status create_directories(const stdfs::path& p) {
    if (is_directory_following(p)) return {};
    if (p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) {
        auto parent = files::create_directories(p.parent_path());
        if (!parent) return parent;
    }
    auto r = files::create_directory(p);
    if (r.ok || (r.already_exists && is_directory_following(p))) return {};
    return fail(r.error);
}

namespace {

// Removes the entry itself: a file, a link to a file, or a link to a folder (which Windows
// removes as a folder). A read-only file is removed too, as unlink would.
DWORD delete_entry(const stdfs::path& p) {
    if (::DeleteFileW(p.c_str())) return 0;
    DWORD e = ::GetLastError();
    if (e != ERROR_ACCESS_DENIED) return e;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return e;
    const DWORD a = data.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return ::RemoveDirectoryW(p.c_str()) ? 0 : ::GetLastError();
    if (!(a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_READONLY)) {
        if (!::SetFileAttributesW(p.c_str(), (a & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL)) return e;
        if (::DeleteFileW(p.c_str())) return 0;
        const DWORD again = ::GetLastError();
        ::SetFileAttributesW(p.c_str(), a);
        return again;
    }
    return e;
}

}  // namespace

Status remove_file(const stdfs::path& p) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    if (DWORD e = delete_entry(p); e != 0) return failure_of(e);
    after(Op::remove_file, p);
    return {};
}

Status remove_empty_directory(const stdfs::path& p) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    if (!::RemoveDirectoryW(p.c_str())) return last_error();
    after(Op::remove_directory, p);
    return {};
}

namespace {

// Opens a real folder (not a link) and holds it without delete sharing, so nobody can
// rename it or put a link in its place while its entries are removed by name under it.
// Null with the error when `p` is not a real folder.
UniqueHandle hold_folder(const stdfs::path& p, DWORD& error, bool& not_a_folder) {
    not_a_folder = false;
    UniqueHandle h(::CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        error = ::GetLastError();
        return h;
    }
    DWORD attributes = 0, tag = 0;
    if (DWORD e = windows::attribute_tag_of(h.get(), attributes, tag); e != 0) {
        error = e;
        return UniqueHandle();
    }
    if (kind_of(attributes, tag) != Kind::directory) {
        not_a_folder = true;
        error = ERROR_DIRECTORY;
        return UniqueHandle();
    }
    return h;
}

Status empty_folder(const stdfs::path& dir) {
    Listing listing = list_directory(dir);
    if (listing.open_failed || listing.read_failed) return fail(listing.error);
    for (const auto& entry : listing.entries) {
        const stdfs::path child = dir / path_from_utf8(entry.name);
        if (entry.kind == Kind::directory) {
            DWORD error = 0;
            bool not_a_folder = false;
            UniqueHandle held = hold_folder(child, error, not_a_folder);
            if (held) {
                auto emptied = empty_folder(child);
                if (!emptied) return emptied;
                held.reset();
                // Fails if the name no longer is that folder with nothing in it.
                if (!::RemoveDirectoryW(child.c_str())) return last_error();
                after(Op::remove_directory, child);
                continue;
            }
            if (windows::is_not_found(error)) continue;
            if (!not_a_folder) return failure_of(error);
            // Swapped for a file or link since the listing: removed as itself below.
        }
        if (DWORD e = delete_entry(child); e != 0) {
            if (windows::is_not_found(e)) continue;
            return failure_of(e);
        }
        after(Op::remove_file, child);
    }
    return {};
}

}  // namespace

Status remove_tree(const stdfs::path& p) {
    auto m = metadata_nofollow(p);
    if (!m.metadata) return fail(m.error);
    if (m.metadata->kind != Kind::directory) return files::remove_file(p);
    DWORD error = 0;
    bool not_a_folder = false;
    UniqueHandle held = hold_folder(p, error, not_a_folder);
    if (!held) {
        // Swapped for something else since it was looked at: removed as itself.
        if (not_a_folder) return files::remove_file(p);
        return failure_of(error);
    }
    auto emptied = empty_folder(p);
    if (!emptied) return emptied;
    held.reset();
    return files::remove_empty_directory(p);
}

namespace {

// The user alone (and the system) may use the file: the Windows form of mode 0600. The
// user is named by the process token's SID rather than as "owner": files an elevated
// process creates are owned by the Administrators group. The descriptor is protected so
// the folder's inherited entries do not widen it.
struct OwnerOnly {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    DWORD error = 0;
    OwnerOnly() {
        std::wstring user;
        if (!(error = user_sid(user))) {
            const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
            if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr))
                error = ::GetLastError();
        }
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;
        attributes.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (descriptor) ::LocalFree(descriptor);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    static DWORD user_sid(std::wstring& out) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
        UniqueHandle owned(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return ::GetLastError();
        std::vector<BYTE> buffer(size);
        if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return ::GetLastError();
        wchar_t* text = nullptr;
        if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
            return ::GetLastError();
        out = text;
        ::LocalFree(text);
        return 0;
    }
};

}  // namespace

Result<NewFile> NewFile::create(const stdfs::path& p, bool owner_only) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    std::optional<OwnerOnly> security;
    if (owner_only) {
        security.emplace();
        if (security->error != 0) return failure_of(security->error);
    }
    // CREATE_NEW fails on any existing name, links included. Others may read it meanwhile
    // and may rename or delete it, as on Linux.
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             security ? &security->attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    after(Op::create_file, p);
    return NewFile(h, p);
}

NewFile::NewFile(NewFile&& o) noexcept
    : m_handle(std::exchange(o.m_handle, nullptr)), m_path(std::move(o.m_path)), m_written(o.m_written),
      m_kicked(o.m_kicked) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
    if (this != &o) {
        close();
        m_handle = std::exchange(o.m_handle, nullptr);
        m_path = std::move(o.m_path);
        m_written = o.m_written;
        m_kicked = o.m_kicked;
    }
    return *this;
}

NewFile::~NewFile() { close(); }

void NewFile::close() {
    if (m_handle) ::CloseHandle(m_handle);
    m_handle = nullptr;
}

Status NewFile::write(std::string_view bytes) {
    if (!m_handle) return failure_of(ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? DWORD(1u << 30) : DWORD(bytes.size());
        DWORD n = 0;
        if (!::WriteFile(m_handle, bytes.data(), chunk, &n, nullptr)) return last_error();
        if (n == 0) return failure_of(ERROR_WRITE_FAULT);
        bytes.remove_prefix(n);
        m_written += n;
    }
    after(Op::write, m_path);
    return {};
}

Status NewFile::flush() {
    if (!m_handle) return failure_of(ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(m_handle)) return last_error();
    after(Op::flush, m_path);
    return {};
}

namespace {

UniqueHandle open_for_reading(const stdfs::path& p, DWORD flags) {
    return UniqueHandle(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
}

// Volume and file index: which file a handle holds, whatever name it was opened by.
std::optional<std::pair<DWORD, std::uint64_t>> identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

Result<ReadFile> ReadFile::open(const stdfs::path& p) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    // The entry itself first, so a link in the last component is seen and never followed.
    UniqueHandle h = open_for_reading(p, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) return last_error();
    DWORD attributes = 0, tag = 0;
    if (DWORD e = windows::attribute_tag_of(h.get(), attributes, tag); e != 0) return failure_of(e);
    if (windows::is_link_tag(attributes, tag)) return failure_of(k_is_link);
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ReadFile(h.release());
    // Any other reparse point (a file the system compressed, a cloud placeholder, a
    // deduplicated file) keeps its data behind its filter: opened as the reparse point
    // itself it reads as an empty stream. It is opened again through the filter, and must
    // still be the same file, so a link put in its place meanwhile is not followed.
    UniqueHandle through = open_for_reading(p, FILE_ATTRIBUTE_NORMAL);
    if (!through) return last_error();
    const auto before = identity_of(h.get());
    if (!before) return last_error();
    const auto now = identity_of(through.get());
    if (!now) return last_error();
    if (*before != *now) return failure_of(k_is_link);
    return ReadFile(through.release());
}

Result<ReadFile> ReadFile::open_held(const stdfs::path& p) {
    if (p.empty() || windows::holds_nul(p)) return failure_of(ERROR_INVALID_NAME);
    UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return last_error();
    DWORD attributes = 0, tag = 0;
    if (DWORD e = windows::attribute_tag_of(h.get(), attributes, tag); e != 0) return failure_of(e);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return failure_of(k_is_link);
    return ReadFile(h.release());
}

namespace {

// FILETIME ticks (100 ns since 1601) as nanoseconds since 1970.
std::int64_t unix_ns(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }

}  // namespace

Result<FileIdentity> ReadFile::identity() const {
    FILE_ID_INFO ids{};
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(m_handle, FileIdInfo, &ids, sizeof ids) ||
        !::GetFileInformationByHandleEx(m_handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(m_handle, FileStandardInfo, &standard, sizeof standard))
        return last_error();
    if (standard.Directory) return failure_of(ERROR_INVALID_PARAMETER);
    FileIdentity id;
    id.volume = ids.VolumeSerialNumber;
    static_assert(sizeof ids.FileId.Identifier == 16);
    std::memcpy(id.id.data(), ids.FileId.Identifier, 16);
    id.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    id.modified_ns = unix_ns(basic.LastWriteTime);
    id.changed_ns = unix_ns(basic.ChangeTime);
    return id;
}

ReadFile::ReadFile(ReadFile&& o) noexcept : m_handle(std::exchange(o.m_handle, nullptr)) {}

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        if (m_handle) ::CloseHandle(m_handle);
        m_handle = std::exchange(o.m_handle, nullptr);
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (m_handle) ::CloseHandle(m_handle);
}

Result<std::size_t> ReadFile::read(char* buffer, std::size_t capacity) {
    const DWORD chunk = capacity > (1u << 30) ? DWORD(1u << 30) : DWORD(capacity);
    DWORD n = 0;
    if (!::ReadFile(m_handle, buffer, chunk, &n, nullptr)) return last_error();
    return static_cast<std::size_t>(n);
}

ReadResult read_file(const stdfs::path& p) {
    ReadResult r;
    if (p.empty() || windows::holds_nul(p)) {
        r.error = os_error_text(ERROR_INVALID_NAME);
        return r;
    }
    UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        const DWORD e = ::GetLastError();
        r.not_found = windows::is_not_found(e);
        r.error = os_error_text(int(e));
        return r;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            r.error = os_error_text(int(::GetLastError()));
            return r;
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    r.bytes = std::move(out);
    return r;
}

}  // namespace tolvane::platform::files
