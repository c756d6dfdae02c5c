// tolvane-start.exe: the one program the Start-menu shortcut and the uninstall entry name.
// It stays where it is from version to version; every version lives in its own folder
// beside it (app-<version>\), and the file "current" names the one to run:
//
//   app-0.1.13\tolvane-launcher.exe
//
// The installer replaces "current" in one rename only after every file of the new version
// is written and flushed, so whatever stops an install, this program still starts a whole
// version; should "current" still be unreadable (a disk that lost its last writes), it
// starts the newest version folder, each being whole once it bears its name. Before
// starting it, it removes the folders of older versions that no program runs from, unless
// an installer is at work.
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* k_title = L"Tolvane ZU-ZU Launcher";

std::wstring own_folder() {
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    const auto slash = buf.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : buf.substr(0, slash);
}

bool is_version_folder(const std::wstring& name) {
    if (name.size() < 5 || name.compare(0, 4, L"app-") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (!(std::iswdigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'.' || c == L'-' ||
              c == L'+'))
            return false;
    }
    return name.find(L"..") == std::wstring::npos;
}

bool is_program_name(const std::wstring& name) {
    if (name.size() < 5 || name.size() > 64) return false;
    for (const wchar_t c : name)
        if (!(std::iswdigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'.' || c == L'-' ||
              c == L'_'))
            return false;
    return name.ends_with(L".exe") && name.find(L"..") == std::wstring::npos;
}

// "app-<version>\program" names the program of that version, as "current" would.
bool read_program_of(const std::wstring& root, const std::wstring& folder, std::wstring& program) {
    HANDLE h = ::CreateFileW((root + L"\\" + folder + L"\\program").c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[80];
    DWORD got = 0;
    const BOOL ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr);
    ::CloseHandle(h);
    if (!ok || got == 0 || got == sizeof buf) return false;
    program.assign(buf, buf + got);
    return is_program_name(program);
}

struct Current {
    std::wstring folder;   // app-<version>
    std::wstring program;  // a bare .exe name inside it
};

// "current": one line, "app-<version>\<program>.exe", ASCII; anything else is no version.
bool read_current(const std::wstring& root, Current& out) {
    HANDLE h = ::CreateFileW((root + L"\\current").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[256];
    DWORD got = 0;
    const BOOL ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr);
    ::CloseHandle(h);
    if (!ok || got == 0 || got == sizeof buf) return false;
    std::wstring text(buf, buf + got);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    const auto sep = text.find(L'\\');
    if (sep == std::wstring::npos) return false;
    out.folder = text.substr(0, sep);
    out.program = text.substr(sep + 1);
    return is_version_folder(out.folder) && is_program_name(out.program);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = wchar_t(std::towlower(c));
    return s;
}

// Folders (lower case, with a final backslash) that a running program was started from.
std::vector<std::wstring> running_image_folders() {
    std::vector<std::wstring> folders;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return folders;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
        HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        if (!p) continue;
        std::wstring image(32768, L'\0');
        DWORD n = DWORD(image.size());
        if (::QueryFullProcessImageNameW(p, 0, image.data(), &n)) {
            image.resize(n);
            const auto slash = image.find_last_of(L'\\');
            if (slash != std::wstring::npos) folders.push_back(lower(image.substr(0, slash + 1)));
        }
        ::CloseHandle(p);
    }
    ::CloseHandle(snap);
    return folders;
}

void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE f = ::FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = d.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            // A link inside is removed as a link, never followed.
            if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_tree(path);
            else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                ::RemoveDirectoryW(path.c_str());
            else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(f, &d));
        ::FindClose(f);
    }
    ::RemoveDirectoryW(dir.c_str());
}

// The numbers of "app-1.2.3" or "app-1.2.3.4" (a reinstall of one version), in order.
std::vector<unsigned long> version_numbers(const std::wstring& folder) {
    std::vector<unsigned long> parts;
    unsigned long n = 0;
    bool digits = false;
    for (std::size_t i = 4; i <= folder.size(); ++i) {
        const wchar_t c = i < folder.size() ? folder[i] : L'.';
        if (std::iswdigit(c)) {
            n = n * 10 + unsigned(c - L'0');
            digits = true;
        } else {
            if (!digits || c != L'.') return {};
            parts.push_back(n);
            n = 0;
            digits = false;
        }
    }
    return parts;
}

// The newest version folder whose program is there, for when "current" cannot be read.
bool newest_whole_version(const std::wstring& root, Current& out) {
    std::vector<unsigned long> best;
    WIN32_FIND_DATAW d;
    HANDLE f = ::FindFirstFileW((root + L"\\app-*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return false;
    do {
        const std::wstring name = d.cFileName;
        if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !is_version_folder(name))
            continue;
        const auto v = version_numbers(name);
        std::wstring program;
        if (v.empty() || (!best.empty() && v <= best) || !read_program_of(root, name, program)) continue;
        const DWORD attributes = ::GetFileAttributesW((root + L"\\" + name + L"\\" + program).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        best = v;
        out = {name, program};
    } while (::FindNextFileW(f, &d));
    ::FindClose(f);
    return !best.empty();
}

// True while an installer or uninstaller holds Local\tolvane-installer-<user SID>: it may be
// writing or removing version folders, so none is removed here meanwhile.
bool installer_at_work() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    const BOOL ok = size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR sid = nullptr;
    if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return true;
    const std::wstring name = std::wstring(L"Local\\tolvane-installer-") + sid;
    ::LocalFree(sid);
    HANDLE guard = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!guard) return ::GetLastError() != ERROR_FILE_NOT_FOUND;
    ::CloseHandle(guard);
    return true;
}

// Folders of older versions go, unless a program still runs from inside them. Newer ones
// stay: an install may be writing one right now (it becomes current only when whole), and
// the next install clears what a stopped one left.
void remove_old_versions(const std::wstring& root, const std::wstring& keep) {
    const auto kept = version_numbers(keep);
    if (kept.empty()) return;
    std::vector<std::wstring> old;
    WIN32_FIND_DATAW d;
    HANDLE f = ::FindFirstFileW((root + L"\\app-*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = d.cFileName;
        if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            is_version_folder(name) && lower(name) != lower(keep)) {
            const auto v = version_numbers(name);
            if (!v.empty() && v < kept) old.push_back(name);
        }
    } while (::FindNextFileW(f, &d));
    ::FindClose(f);
    if (old.empty()) return;
    const auto running = running_image_folders();
    for (const auto& name : old) {
        const std::wstring prefix = lower(root + L"\\" + name + L"\\");
        bool in_use = false;
        for (const auto& r : running) in_use = in_use || r.compare(0, prefix.size(), prefix) == 0;
        if (!in_use) remove_tree(root + L"\\" + name);
    }
}

int complain(const wchar_t* text) {
    ::MessageBoxW(nullptr, text, k_title, MB_OK | MB_ICONERROR);
    return 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::wstring root = own_folder();
    Current current;
    if (root.empty() || (!read_current(root, current) && !newest_whole_version(root, current)))
        return complain(
            L"ไม่พบ Launcher ที่ติดตั้งไว้ กรุณาติดตั้ง Tolvane ZU-ZU Launcher ใหม่\n\n"
            L"The installed launcher was not found. Please install Tolvane ZU-ZU Launcher again.");
    const std::wstring folder = root + L"\\" + current.folder;
    const std::wstring program = folder + L"\\" + current.program;
    if (!installer_at_work()) remove_old_versions(root, current.folder);

    // The program gets whatever followed our own name on the command line.
    std::wstring args;
    const wchar_t* line = ::GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
        if (*line == L'"') quoted = !quoted;
    args = line;
    std::wstring command = L"\"" + program + L"\"" + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                          &pi))
        return complain(
            L"เปิด Tolvane ZU-ZU Launcher ไม่ได้ กรุณาติดตั้งใหม่\n\n"
            L"Tolvane ZU-ZU Launcher could not be started. Please install it again.");
    // We were started by the player: the launcher may bring its window to the front.
    ::AllowSetForegroundWindow(pi.dwProcessId);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
}
