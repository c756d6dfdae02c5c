#pragma once
// Shared by the Windows file code: an owned handle and the few lookups both the game-file
// helpers and the mod file operations need.
#include <windows.h>

#include <filesystem>
#include <utility>

namespace tolvane::platform::windows {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            m_h = std::exchange(o.m_h, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }
    void reset() {
        if (m_h) ::CloseHandle(m_h);
        m_h = nullptr;
    }
    HANDLE release() { return std::exchange(m_h, nullptr); }
    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    HANDLE m_h = nullptr;
};

// A NUL inside a path would make Windows see a shorter name.
inline bool holds_nul(const std::filesystem::path& p) { return p.native().find(L'\0') != std::wstring::npos; }

// "Not there" in both of the ways Windows says it (the name, or a folder on the way).
inline bool is_not_found(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Symbolic links and junctions; other reparse points (cloud or deduplicated files) are
// ordinary files and folders to their readers.
inline bool is_link_tag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// Opens the entry itself (a link is not followed) for reading its attributes only.
inline UniqueHandle open_entry_nofollow(const std::filesystem::path& p) {
    return UniqueHandle(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The final path of an open handle, without the "\\?\" prefix Windows adds. 0 or a Win32 error.
DWORD final_path_of(HANDLE h, std::filesystem::path& out);

// Attributes (and the reparse tag) of an open handle. 0 or a Win32 error.
DWORD attribute_tag_of(HANDLE h, DWORD& attributes, DWORD& tag);

}  // namespace tolvane::platform::windows
