// Process snapshot from Toolhelp. A process counts as this user's when it runs in the
// launcher's own Windows session; processes whose session cannot be read are left out.
// The full image path needs the process opened, so it is empty for processes that refuse
// that (other users' services, protected processes).
#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

#include <climits>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/windows/process_table_windows.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

// An image name that is not valid UTF-16 comes out with U+FFFD in it, so it matches no
// name the launcher looks for.
std::string to_utf8(std::wstring_view s) { return windows::wide_to_utf8(s); }

std::optional<std::uint32_t> session_of(DWORD pid) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) return std::nullopt;
    return std::uint32_t(session);
}

struct ProcessImage {
    std::wstring path;
    bool running = false;
};

// Full Win32 path of the program the process runs, and whether it has not yet ended.
std::optional<ProcessImage> open_image(DWORD pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return std::nullopt;
    // Most paths fit the classic limit; a long one is asked for again with room for any.
    std::wstring buf(MAX_PATH, L'\0');
    DWORD size = DWORD(buf.size());
    bool got = ::QueryFullProcessImageNameW(h, 0, buf.data(), &size) != 0;
    if (!got) {
        buf.assign(32768, L'\0');
        size = DWORD(buf.size());
        got = ::QueryFullProcessImageNameW(h, 0, buf.data(), &size) != 0;
    }
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    if (!got) return std::nullopt;
    buf.resize(size);
    return ProcessImage{std::move(buf), running};
}

std::string file_name_utf8(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return to_utf8(slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1));
}

// 0 when the walk ran to the end of the snapshot (or `visit` stopped it), else the Win32
// error that cut it short.
template <class Visit>
DWORD walk_snapshot(Visit visit) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return ::GetLastError();
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    DWORD error = 0;
    for (BOOL more = ::Process32FirstW(snap, &e);; more = ::Process32NextW(snap, &e)) {
        if (!more) {
            const DWORD last = ::GetLastError();
            if (last != ERROR_NO_MORE_FILES) error = last;
            break;
        }
        if (!visit(e)) break;
        e.dwSize = sizeof e;
    }
    ::CloseHandle(snap);
    return error;
}

class ToolhelpTable final : public ProcessTable {
public:
    Result<std::vector<ProcessInfo>> list() const override { return collect(nullptr); }
    Result<std::vector<ProcessInfo>> list_named(const NameFilter& wanted) const override { return collect(&wanted); }

private:
    // The snapshot's own entry gives the name; the session and the opened process (its path,
    // and whether it still runs) are read only for the processes wanted.
    Result<std::vector<ProcessInfo>> collect(const NameFilter* wanted) const {
        std::vector<ProcessInfo> out;
        const DWORD error = walk_snapshot([&](const PROCESSENTRY32W& e) {
            std::string name = to_utf8(std::wstring_view(e.szExeFile, ::wcsnlen(e.szExeFile, MAX_PATH)));
            if (wanted && !(*wanted)(name)) return true;
            auto session = session_of(e.th32ProcessID);
            if (!session) return true;
            ProcessInfo info;
            info.pid = e.th32ProcessID;
            info.parent_pid = e.th32ParentProcessID;
            info.image_name = std::move(name);
            if (auto image = open_image(e.th32ProcessID)) {
                // Ended, and only kept in the table by a handle someone still holds.
                if (!image->running) return true;
                info.image_path = image->path;
            }
            info.login_session = *session;
            out.push_back(std::move(info));
            return true;
        });
        if (error != 0) return fail_os(system_error_text(int(error)), int(error));
        return out;
    }

public:
    // Reads the process itself rather than a snapshot entry, so the answer belongs to the
    // process now holding the id: name and path come from its opened image.
    std::optional<ProcessInfo> find(std::uint32_t pid) const override {
        auto session = session_of(pid);
        if (!session) return std::nullopt;
        auto image = open_image(pid);
        if (!image || !image->running) return std::nullopt;
        ProcessInfo info;
        info.pid = pid;
        info.image_path = image->path;
        info.image_name = file_name_utf8(image->path);
        info.login_session = *session;
        (void)walk_snapshot([&](const PROCESSENTRY32W& e) {
            if (e.th32ProcessID != pid) return true;
            info.parent_pid = e.th32ParentProcessID;
            return false;
        });
        return info;
    }

    // This program's id, parent, image and session stay what they were when it started, so
    // they are read once: the scan that asks every second then takes one snapshot, not two.
    Result<ProcessInfo> self() const override {
        std::lock_guard lock(m_self_mutex);
        if (m_self) return *m_self;
        const DWORD me = ::GetCurrentProcessId();
        DWORD session = 0;
        if (!::ProcessIdToSessionId(me, &session)) {
            const DWORD error = ::GetLastError();
            return fail_os(system_error_text(int(error)), int(error));
        }
        if (auto info = find(me)) {
            m_self = *info;
            return *info;
        }
        ProcessInfo p;
        p.pid = me;
        p.login_session = session;
        return p;
    }

private:
    mutable std::mutex m_self_mutex;
    mutable std::optional<ProcessInfo> m_self;
};

}  // namespace

std::shared_ptr<ProcessTable> make_toolhelp_process_table() { return std::make_shared<ToolhelpTable>(); }

}  // namespace tolvane::platform
