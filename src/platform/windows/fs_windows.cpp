// Game-file helpers and the OS error text on Windows. Error values are Win32 error codes
// here (0 = ok) where the Linux build reports errno values.
#include "platform/windows/fs_windows.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

using windows::UniqueHandle;

std::string system_error_text(int code) {
    const DWORD value = static_cast<DWORD>(code);
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, value,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (n > 0 && buffer) message.assign(buffer, n);
    if (buffer) ::LocalFree(buffer);
    // System messages end in a line break, which must not land inside a Thai sentence.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    std::string text = message.empty() ? "Win32 error " + std::to_string(value) : windows::wide_to_utf8(message);
    return text + " (os error " + std::to_string(value) + ")";
}

std::string os_error_suffix(int code) { return ": " + system_error_text(code); }

const int k_os_invalid_argument = ERROR_INVALID_PARAMETER;
const int k_os_not_supported = ERROR_NOT_SUPPORTED;

namespace windows {

DWORD final_path_of(HANDLE h, std::filesystem::path& out) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return ::GetLastError();
        if (n < buffer.size()) {
            std::wstring p(buffer.data(), n);
            // "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share" -> "\\server\share": the form the
            // rest of the program compares and shows.
            if (p.rfind(L"\\\\?\\UNC\\", 0) == 0)
                p = L"\\\\" + p.substr(8);
            else if (p.rfind(L"\\\\?\\", 0) == 0 && p.size() >= 6 && p[5] == L':')
                p = p.substr(4);
            out = std::filesystem::path(std::move(p));
            return 0;
        }
        buffer.resize(n);
    }
}

DWORD attribute_tag_of(HANDLE h, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return ::GetLastError();
    attributes = info.FileAttributes;
    tag = info.ReparseTag;
    return 0;
}

}  // namespace windows

namespace {

using windows::holds_nul;

// Opens `p` following links, for its attributes only (folders included).
UniqueHandle open_following(const std::filesystem::path& p) {
    if (p.empty() || holds_nul(p)) return UniqueHandle();
    return UniqueHandle(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

enum class Found { missing, directory, file, other };

Found kind_following(const std::filesystem::path& p) {
    UniqueHandle h = open_following(p);
    if (!h) return Found::missing;
    // Devices and pipes opened by name are not files.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Found::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return Found::missing;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Found::directory : Found::file;
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
    UniqueHandle h = open_following(p);
    if (!h) return std::nullopt;
    std::filesystem::path out;
    if (windows::final_path_of(h.get(), out) != 0) return std::nullopt;
    return out;
}

bool is_directory(const std::filesystem::path& p) { return kind_following(p) == Found::directory; }

bool is_regular_file(const std::filesystem::path& p) { return kind_following(p) == Found::file; }

bool exists_not_directory(const std::filesystem::path& p) {
    const Found k = kind_following(p);
    return k == Found::file || k == Found::other;
}

std::optional<std::string> read_file_capped(const std::filesystem::path& p, std::size_t max_bytes) {
    if (p.empty() || holds_nul(p)) return std::nullopt;
    UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::nullopt;
    // A pipe or device planted under an expected name is never read from.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 || std::uint64_t(size.QuadPart) > max_bytes)
        return std::nullopt;
    std::string out;
    out.reserve(std::size_t(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        // The file may grow after the size was read; the cap holds for what is actually read.
        if (out.size() + n > max_bytes) return std::nullopt;
        out.append(buf, n);
    }
    return out;
}

namespace {

// The token's user SID, or empty.
std::vector<BYTE> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    UniqueHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<BYTE> out(::GetLengthSid(sid));
    if (!::CopySid(DWORD(out.size()), out.data(), sid)) return {};
    return out;
}

// Only this user and the system are let in: every allowing entry names one of the two
// (entries that deny are harmless). A missing access list lets everyone in.
bool only_user_and_system(HANDLE h) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
    if (!dacl) return false;
    std::vector<BYTE> user = current_user_sid();
    if (user.empty()) return false;
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!::EqualSid(sid, user.data()) && !::EqualSid(sid, system)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> read_private_file(const std::filesystem::path& p, std::size_t max_bytes) {
    if (p.empty() || holds_nul(p)) return std::nullopt;
    UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::nullopt;
    DWORD attributes = 0, tag = 0;
    if (windows::attribute_tag_of(h.get(), attributes, tag) != 0) return std::nullopt;
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !only_user_and_system(h.get())) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 || std::uint64_t(size.QuadPart) > max_bytes)
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        if (out.size() + n > max_bytes) return std::nullopt;
        out.append(buf, n);
    }
    return out;
}

int flush_path(const std::filesystem::path& p) {
    if (p.empty() || holds_nul(p)) return ERROR_INVALID_PARAMETER;
    // FlushFileBuffers needs write access; a folder is opened for it with backup semantics
    // (NTFS flushes the folder's entries; file systems that cannot refuse the call).
    UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return int(::GetLastError());
    return ::FlushFileBuffers(h.get()) ? 0 : int(::GetLastError());
}

int save_file_atomically(const std::filesystem::path& target, std::string_view content, Access access,
                         Existing existing) {
    if (target.empty() || holds_nul(target) || !target.has_filename()) return ERROR_INVALID_PARAMETER;
    const auto dir = target.parent_path().empty() ? std::filesystem::path(L".") : target.parent_path();
    std::random_device rd;
    const auto tmp =
        dir / (L"." + target.filename().native() + L"." + std::to_wstring(rd()) + L".tmp");
    // Created new, written whole and flushed before the rename, so a reader or a power cut
    // sees the old content or the new, never a part.
    auto file = files::NewFile::create(tmp, access == Access::owner_only);
    if (!file) return file.os_code() ? file.os_code() : ERROR_WRITE_FAULT;
    Status done = file->write(content);
    if (done) done = file->flush();
    file->close();
    int rc = done ? 0 : (done.os_code() ? done.os_code() : ERROR_WRITE_FAULT);
    if (rc == 0) {
        const DWORD flags = existing == Existing::replace ? MOVEFILE_REPLACE_EXISTING : 0;
        if (!::MoveFileExW(tmp.c_str(), target.c_str(), flags)) rc = int(::GetLastError());
    }
    if (rc != 0) {
        ::DeleteFileW(tmp.c_str());
        return rc;
    }
    // The rename is a change to the folder: flushing the folder puts the new name on disk.
    // Where the file system cannot flush a folder the save has still happened.
    if (flush_path(dir) == 0) files::notify_after_operation(files::Op::flush, dir);
    return 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (from.empty() || to.empty() || holds_nul(from) || holds_nul(to)) return ERROR_INVALID_PARAMETER;
    // Without MOVEFILE_REPLACE_EXISTING an existing destination, file or folder, fails the call.
    if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) return int(::GetLastError());
    return 0;
}

}  // namespace tolvane::platform
