// The Windows installer end to end, in this prefix's own user folders: install, an update
// through the real updater, updates killed part-way, uninstall. Each case runs in a fresh
// prefix (one ctest entry per case, see tests/windows/CMakeLists.txt).
//
// Environment (tests/windows/installer/run.sh sets it):
//   TOLVANE_TEST_INSTALLER_A / _B   installers of this version and of the next one (Unix paths)
//   TOLVANE_TEST_VERSION_A / _B     their versions
//   TOLVANE_TEST_HTTPS_ORIGIN       a simulator publishing B's release (signed with the dev key)
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../piped_process.h"
#include "../process_fixture.h"

using namespace tolvane::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const wchar_t* k_uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tavomirkelrp.launcher";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A Unix path as this prefix sees it (Wine's Z: drive).
fs::path from_unix(const std::string& p) {
    std::wstring w = L"Z:" + wide(p);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return fs::path(w);
}

fs::path known_folder_env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    return fs::path(std::wstring(buf, n));
}

fs::path default_root() { return known_folder_env(L"LOCALAPPDATA") / L"Programs" / L"Tolvane ZU-ZU Launcher"; }

fs::path shortcut() {
    return known_folder_env(L"APPDATA") / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
           L"Tolvane ZU-ZU Launcher.lnk";
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::optional<std::wstring> uninstall_value(const wchar_t* name) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, k_uninstall_key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

std::optional<DWORD> uninstall_dword(const wchar_t* name) {
    DWORD v = 0, size = sizeof v;
    if (::RegGetValueW(HKEY_CURRENT_USER, k_uninstall_key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return v;
}

struct Launched {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

Launched start(const fs::path& program, const std::wstring& args) {
    std::wstring line = L"\"" + program.native() + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return {};
    ::CloseHandle(pi.hThread);
    return {pi.hProcess, pi.dwProcessId};
}

// Runs a program to its end; its exit code, or nullopt when it did not start or end in time.
std::optional<DWORD> run(const fs::path& program, const std::wstring& args, DWORD limit_ms = 180'000) {
    Launched s = start(program, args);
    if (!s.process) return std::nullopt;
    std::optional<DWORD> code;
    if (::WaitForSingleObject(s.process, limit_ms) == WAIT_OBJECT_0) {
        DWORD c = 0;
        ::GetExitCodeProcess(s.process, &c);
        code = c;
    } else {
        ::TerminateProcess(s.process, 1);
    }
    ::CloseHandle(s.process);
    return code;
}

// The headless launcher with its standard streams on pipes: one request, its answer line.
class Headless {
public:
    explicit Headless(const fs::path& program) {
        PipedProcess p;
        if (!start_piped(program, nullptr, p)) return;
        m_process = p.process;
        m_in = p.input;
        m_out = p.output;
        m_reader = std::thread([this] {
            char b[4096];
            DWORD n = 0;
            while (::ReadFile(m_out, b, sizeof b, &n, nullptr) && n > 0) {
                std::lock_guard l(m_mutex);
                m_buf.append(b, n);
            }
        });
    }
    ~Headless() {
        if (m_process) {
            ::TerminateProcess(m_process, 1);
            ::WaitForSingleObject(m_process, 10'000);
            ::CloseHandle(m_process);
        }
        if (m_in) ::CloseHandle(m_in);
        if (m_reader.joinable()) m_reader.join();
        if (m_out) ::CloseHandle(m_out);
    }
    bool started() const { return m_process != nullptr; }
    void send(const std::string& line) {
        const std::string s = line + "\n";
        DWORD n = 0;
        ::WriteFile(m_in, s.data(), DWORD(s.size()), &n, nullptr);
    }
    // The first answer line starting with `prefix`, or "".
    std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit = 60s) {
        std::string found;
        eventually(
            [&] {
                std::lock_guard l(m_mutex);
                for (auto start = std::size_t(0), nl = m_buf.find('\n'); nl != std::string::npos;
                     start = nl + 1, nl = m_buf.find('\n', start))
                    if (m_buf.compare(start, prefix.size(), prefix) == 0) return found = m_buf.substr(start, nl - start), true;
                return false;
            },
            limit);
        return found;
    }
    std::optional<DWORD> wait_exit(DWORD limit_ms) {
        if (::WaitForSingleObject(m_process, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD c = 0;
        ::GetExitCodeProcess(m_process, &c);
        ::CloseHandle(m_process);
        m_process = nullptr;
        return c;
    }

private:
    HANDLE m_process = nullptr, m_in = nullptr, m_out = nullptr;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_buf;
};

// Ends what the install's programs left running (tolvane-start.exe starts the headless
// program, which then waits for input nobody gives it).
void end_programs_under(const fs::path& root) {
    std::wstring prefix = root.native() + L"\\";
    for (auto& c : prefix) c = wchar_t(::towlower(c));
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
        HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                 e.th32ProcessID);
        if (!p) continue;
        wchar_t image[32768];
        DWORD n = 32768;
        if (::QueryFullProcessImageNameW(p, 0, image, &n)) {
            std::wstring path(image, n);
            for (auto& c : path) c = wchar_t(::towlower(c));
            if (path.compare(0, prefix.size(), prefix) == 0) {
                ::TerminateProcess(p, 1);
                ::WaitForSingleObject(p, 10'000);
            }
        }
        ::CloseHandle(p);
    }
    ::CloseHandle(snap);
}

// The version the program at `root`'s "current" answers with in its snapshot, or "".
std::string answered_version(const fs::path& program) {
    Headless h(program);
    if (!h.started()) return "";
    // Another copy may hold the lock for a moment at start: ask until it answers.
    for (int i = 1; i <= 20; ++i) {
        h.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"snapshot"})");
        const std::string line = h.wait_line(R"({"id":)" + std::to_string(i) + ",");
        const auto at = line.find(R"("version":")");
        if (at != std::string::npos) return line.substr(at + 11, line.find('"', at + 11) - (at + 11));
        std::this_thread::sleep_for(200ms);
    }
    return "";
}

// This user's SID as text, which names the launcher's and the installers' guards.
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size ? size : 1, '\0');
    const BOOL ok = size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR sid = nullptr;
    if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return L"";
    std::wstring text = sid;
    ::LocalFree(sid);
    return text;
}

// Holds a guard the way its owner does (the launcher's single-instance name, or the one
// installer at a time), for as long as it lives.
struct HeldName {
    explicit HeldName(const std::wstring& name) : handle(::CreateMutexW(nullptr, FALSE, (L"Local\\" + name + L"-" + user_sid()).c_str())) {}
    ~HeldName() {
        if (handle) ::CloseHandle(handle);
    }
    HANDLE handle;
};

// What runs now and what the install folder holds: said when an update did not arrive.
std::string machine_state(const fs::path& root) {
    std::string out = "running:";
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
            out += " " + fs::path(e.szExeFile).string() + "(" + std::to_string(e.th32ParentProcessID) + "->" +
                   std::to_string(e.th32ProcessID) + ")";
        ::CloseHandle(snap);
    }
    out += "; folder:";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) out += " " + entry.path().filename().string();
    return out;
}

// Whether a program runs from inside `folder`.
bool runs_from(const fs::path& folder) {
    std::wstring prefix = folder.native() + L"\\";
    for (auto& c : prefix) c = wchar_t(::towlower(c));
    bool found = false;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more && !found; more = ::Process32NextW(snap, &e)) {
        HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        if (!p) continue;
        wchar_t image[32768];
        DWORD n = 32768;
        if (::QueryFullProcessImageNameW(p, 0, image, &n)) {
            std::wstring path(image, n);
            for (auto& c : path) c = wchar_t(::towlower(c));
            found = path.compare(0, prefix.size(), prefix) == 0;
        }
        ::CloseHandle(p);
    }
    ::CloseHandle(snap);
    return found;
}

// Whether a process whose program is named `prefix`* runs.
bool program_named_runs(const std::wstring& prefix) {
    bool found = false;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more && !found; more = ::Process32NextW(snap, &e))
        found = ::_wcsnicmp(e.szExeFile, prefix.c_str(), prefix.size()) == 0;
    ::CloseHandle(snap);
    return found;
}

ULONGLONG last_write(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return 0;
    return (ULONGLONG(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
}

// "current" of an install: "app-<version>[.n]\<program>".
std::string current_of(const fs::path& root) { return read_file(root / L"current"); }

fs::path current_program(const fs::path& root) { return root / wide(current_of(root)); }

struct Versions {
    fs::path installer_a = from_unix(env("TOLVANE_TEST_INSTALLER_A"));
    fs::path installer_b = from_unix(env("TOLVANE_TEST_INSTALLER_B"));
    std::string a = env("TOLVANE_TEST_VERSION_A");
    std::string b = env("TOLVANE_TEST_VERSION_B");
    std::string origin = env("TOLVANE_TEST_HTTPS_ORIGIN");
    bool ready() const { return !a.empty() && !b.empty() && fs::exists(installer_a) && fs::exists(installer_b); }
};

// An install that ran to its end: the version's folder, the pointer, the shortcut and the entry.
// `beside` allows the folder "app-<version>.<n>", which an install takes when a stopped one's
// folder of that name could not go yet.
void expect_installed(const fs::path& root, const std::string& version, bool beside = false) {
    const std::string current = current_of(root);
    const std::string folder = current.substr(0, current.find('\\'));
    const std::string named = "app-" + version;
    const bool numbered = beside && folder.size() > named.size() + 1 &&
                          folder.compare(0, named.size() + 1, named + ".") == 0 &&
                          folder.find_first_not_of("0123456789", named.size() + 1) == std::string::npos;
    if (!numbered) {
        EXPECT_EQ(folder, named);
    }
    EXPECT_EQ(current, folder + "\\tolvane-headless.exe");
    EXPECT_TRUE(fs::exists(root / wide(folder) / L"tolvane-headless.exe"));
    EXPECT_TRUE(fs::exists(root / L"tolvane-start.exe"));
    EXPECT_TRUE(fs::exists(root / L"uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut()));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), wide(version));
    EXPECT_EQ(uninstall_value(L"DisplayName"), L"Tolvane ZU-ZU Launcher");
    EXPECT_EQ(uninstall_value(L"Publisher"), L"Tolvane ZU-ZU community");
    EXPECT_EQ(uninstall_value(L"UninstallString"), L"\"" + root.native() + L"\\uninstall.exe\"");
    EXPECT_GT(uninstall_dword(L"EstimatedSize").value_or(0), 0u);
}

}  // namespace

TEST(WindowsInstaller, PassiveInstallGoesIntoTheUsersProgramsAndAnswers) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    // The launcher hands over and is slow to end: the installer changes nothing before.
    const fs::path ended = known_folder_env(L"TEMP") / L"starter-ended.txt";
    ASSERT_EQ(run(helper_program(L"installer_starter"),
                  L"\"" + v.installer_a.native() + L"\" 8000 \"" + ended.native() + L"\""),
              0u);
    const fs::path root = default_root();
    ASSERT_TRUE(eventually([&] { return uninstall_value(L"DisplayVersion").has_value(); }, 120s));
    expect_installed(root, v.a);
    const ULONGLONG starter_end = std::stoull(read_file(ended));
    EXPECT_GE(last_write(root / L"current"), starter_end) << "the installer switched while its launcher ran";
    EXPECT_EQ(answered_version(current_program(root)), v.a);

    // A chosen folder (NSIS's own /D=, last on the line) with a Thai name; an argument the
    // installer does not know changes nothing.
    const fs::path chosen = known_folder_env(L"LOCALAPPDATA") / wide("เกม") / L"Tolvane";
    ASSERT_EQ(run(v.installer_b, L"/S --unknown=1 /D=" + chosen.native()), 0u);
    EXPECT_EQ(current_of(chosen), "app-" + v.b + "\\tolvane-headless.exe");
    EXPECT_EQ(answered_version(current_program(chosen)), v.b);
    EXPECT_EQ(uninstall_value(L"InstallLocation"), chosen.native());
}

TEST(WindowsInstaller, UpdateThroughTheUpdaterReplacesTheVersionAndStartsIt) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    ASSERT_FALSE(v.origin.empty());
    ::SetEnvironmentVariableW(L"TOLVANE_DEV_API_ORIGIN", wide(v.origin).c_str());
    // Installed where the player chose: the update goes there too, and only there.
    const fs::path root = known_folder_env(L"LOCALAPPDATA") / wide("เกม") / L"Tolvane";
    ASSERT_EQ(run(v.installer_a, L"/S /D=" + root.native()), 0u);
    expect_installed(root, v.a);

    // The installed A finds B on the server, checks it, hands over and ends with 0.
    {
        Headless a(current_program(root));
        ASSERT_TRUE(a.started());
        a.send(R"({"id":1,"cmd":"check_update"})");
        const auto code = a.wait_exit(180'000);
        ASSERT_TRUE(code.has_value()) << "A did not end; last answer: " << a.wait_line(R"({"id":1,)", 1s);
        EXPECT_EQ(*code, 0u);
    }
    // The installer waited for A, installed B and started it through tolvane-start.exe.
    ASSERT_TRUE(eventually([&] { return current_of(root) == "app-" + v.b + "\\tolvane-headless.exe"; }, 180s))
        << "current: " << current_of(root) << "; " << machine_state(root);
    ASSERT_TRUE(eventually([&] { return uninstall_value(L"DisplayVersion") == wide(v.b); }, 60s));
    expect_installed(root, v.b);
    EXPECT_EQ(uninstall_value(L"InstallLocation"), root.native());
    EXPECT_FALSE(fs::exists(default_root()));
    EXPECT_EQ(answered_version(current_program(root)), v.b);
    // B's next start leaves no older version behind.
    EXPECT_EQ(run(root / L"tolvane-start.exe", L""), 0u);
    EXPECT_TRUE(eventually([&] { return !fs::exists(root / wide("app-" + v.a)); }, 30s));
    EXPECT_TRUE(fs::exists(root / wide("app-" + v.b) / L"tolvane-headless.exe"));
}

TEST(WindowsInstaller, AnUpdateKilledAtAnyPointLeavesAWholeVersionStarting) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
    const fs::path root = default_root();
    const std::string current_a = current_of(root);
    const fs::path folder_b = root / wide("app-" + v.b);

    // Points in B's install: as it starts, when its unpacking folder appears, when its program
    // is being written there, when the version folder gets its name, when the files beside
    // the versions are being replaced, after a delay. A name point is seen through the
    // folder's change notices, so one that exists for an instant is not missed; every point
    // must have been reached while the installer still ran, or the round tested nothing.
    struct Point {
        const char* what;
        std::wstring created;  // a name under the install folder; empty: a delay
        std::chrono::milliseconds after{0};
    };
    // The delays are fractions of this machine's own whole install of B, so they fall inside
    // the install however fast the machine is.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run(v.installer_b, L"/S"), 0u);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
    const std::wstring incoming = wide("incoming-" + v.b);
    const Point points[] = {
        {"at once", L""},
        {"unpacking folder made", incoming},
        {"program written", incoming + L"\\tolvane-headless.exe"},
        {"version folder named", wide("app-" + v.b)},
        {"start program replaced", L"tolvane-start.exe.new"},
        {"uninstaller written", L"uninstall.exe.new"},
        {"a quarter of the way", L"", whole / 4},
        {"half way", L"", whole / 2},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.what);
        // Every round starts from A in use.
        if (current_of(root) != current_a) {
            ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
        }
        ASSERT_EQ(current_of(root), current_a);
        HANDLE folder = ::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(folder, INVALID_HANDLE_VALUE);
        OVERLAPPED ov{};
        ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        alignas(DWORD) static char notices[64 * 1024];
        const auto watch = [&] {
            ::ResetEvent(ov.hEvent);
            return ::ReadDirectoryChangesW(folder, notices, sizeof notices, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                                           nullptr, &ov, nullptr);
        };
        ASSERT_TRUE(watch());
        const auto since = std::chrono::steady_clock::now();
        Launched b = start(v.installer_b, L"/S");
        ASSERT_TRUE(b.process);
        bool reached = false;
        while (!reached) {
            if (p.created.empty()) {
                const auto left = p.after - (std::chrono::steady_clock::now() - since);
                if (left <= 0ms) {
                    reached = true;
                    break;
                }
                if (::WaitForSingleObject(b.process, DWORD(std::chrono::ceil<std::chrono::milliseconds>(left).count())) ==
                    WAIT_OBJECT_0)
                    break;
                continue;
            }
            // A name inside a new folder may come before the notices reach into it: it stays
            // until its folder is renamed, so it is looked for as well.
            const bool nested = p.created.find(L'\\') != std::wstring::npos;
            if (nested && fs::exists(root / p.created)) {
                reached = true;
                break;
            }
            HANDLE both[] = {ov.hEvent, b.process};
            const DWORD woke = ::WaitForMultipleObjects(2, both, FALSE, nested ? 2 : 180'000);
            if (woke == WAIT_TIMEOUT && nested) continue;
            if (woke != WAIT_OBJECT_0) break;
            DWORD got = 0;
            if (!::GetOverlappedResult(folder, &ov, &got, FALSE)) break;
            for (std::size_t at = 0; got > 0;) {
                const auto* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(notices + at);
                const std::wstring name(n->FileName, n->FileNameLength / sizeof(wchar_t));
                if ((n->Action == FILE_ACTION_ADDED || n->Action == FILE_ACTION_RENAMED_NEW_NAME) &&
                    ::_wcsicmp(name.c_str(), p.created.c_str()) == 0)
                    reached = true;
                if (!n->NextEntryOffset) break;
                at += n->NextEntryOffset;
            }
            if (!reached && !watch()) break;
        }
        // Killed at once from here: the point was reached while it ran, or the round fails.
        const bool killed = reached && ::TerminateProcess(b.process, 9);
        ::WaitForSingleObject(b.process, 30'000);
        DWORD code = 0;
        ::GetExitCodeProcess(b.process, &code);
        ::CloseHandle(b.process);
        ::CancelIoEx(folder, &ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(folder, &ov, &ignored, TRUE);
        ::CloseHandle(ov.hEvent);
        ::CloseHandle(folder);
        EXPECT_TRUE(reached) << "the installer ended (" << code << ") before the point";
        EXPECT_TRUE(killed && code == 9) << "the installer ended by itself (" << code << ")";

        // Whatever "current" names is whole and starts: A until B's switch, B after it.
        const std::string now = current_of(root);
        const bool switched = now != current_a;
        if (switched) {
            EXPECT_EQ(now, "app-" + v.b + "\\tolvane-headless.exe");
        }
        EXPECT_EQ(answered_version(current_program(root)), switched ? v.b : v.a);
        EXPECT_TRUE(fs::exists(root / L"tolvane-start.exe"));
        // The shortcut's program starts that version too.
        EXPECT_EQ(run(root / L"tolvane-start.exe", L""), 0u);
        EXPECT_TRUE(fs::exists(current_program(root)));
        end_programs_under(root);
    }
    // What the killed installs left does not stand in the way of the next one.
    ASSERT_EQ(run(v.installer_b, L"/S"), 0u);
    expect_installed(root, v.b, true);
    EXPECT_EQ(answered_version(current_program(root)), v.b);
}

// An update whose install fails (here the switch: "current" is held open) leaves the old
// version, which starts again; its start-up check then tells why instead of handing over
// to the same release at every start. No box waits for an answer on the way.
TEST(WindowsInstaller, AFailedUpdateIsNotHandedOverAgainAtStart) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    ASSERT_FALSE(v.origin.empty());
    ::SetEnvironmentVariableW(L"TOLVANE_DEV_API_ORIGIN", wide(v.origin).c_str());
    ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
    const fs::path root = default_root();
    const std::string current_a = current_of(root);
    {
        HANDLE held = ::CreateFileW((root / L"current").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        Headless a(current_program(root));
        ASSERT_TRUE(a.started());
        a.send(R"({"id":1,"cmd":"check_update"})");
        ASSERT_EQ(a.wait_exit(180'000), std::optional<DWORD>(0u)) << "A did not hand over";
        // The installer (started before A ended) gives up by itself.
        EXPECT_TRUE(eventually([] { return !program_named_runs(L"installer-"); }, 180s))
            << "the failed installer is still waiting";
        ::CloseHandle(held);
    }
    EXPECT_EQ(current_of(root), current_a);
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), wide(v.a));
    end_programs_under(root);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Headless a(current_program(root));
        ASSERT_TRUE(a.started());
        a.send(R"({"id":1,"cmd":"check_update"})");
        const std::string answer = a.wait_line(R"({"id":1,)", 120s);
        EXPECT_NE(answer.find("อัปเดต Launcher เป็นรุ่น " + v.b + " ไม่สำเร็จ"), std::string::npos) << answer;
        EXPECT_FALSE(a.wait_exit(0).has_value()) << "handed over again";
    }
    EXPECT_FALSE(program_named_runs(L"installer-"));
    EXPECT_EQ(current_of(root), current_a);
}

// Only a whole installer runs, one at a time, and only whole versions start: a damaged
// installer is refused even when told to skip its check; a second installer is refused
// while one works, and the start program removes no old version meanwhile; with "current"
// unreadable the start program starts the newest whole version.
TEST(WindowsInstaller, OnlyWholeInstallersAndVersionsAreUsed) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    const fs::path root = default_root();
    {
        SCOPED_TRACE("damaged");
        std::string bytes = read_file(v.installer_a);
        ASSERT_FALSE(bytes.empty());
        bytes.back() = char(bytes.back() ^ 1);  // the stored checksum
        const fs::path damaged = known_folder_env(L"TEMP") / L"damaged-installer.exe";
        std::ofstream(damaged, std::ios::binary) << bytes;
        EXPECT_NE(run(damaged, L"/S /NCRC"), std::optional<DWORD>(0u));
        EXPECT_FALSE(fs::exists(root / L"current"));
    }
    ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
    ASSERT_EQ(run(v.installer_b, L"/S"), 0u);
    const fs::path folder_a = root / wide("app-" + v.a);
    ASSERT_TRUE(fs::exists(folder_a));
    {
        SCOPED_TRACE("an installer at work");
        HeldName installer(L"tolvane-installer");
        ASSERT_TRUE(installer.handle);
        EXPECT_NE(run(v.installer_a, L"/S"), std::optional<DWORD>(0u));
        EXPECT_EQ(current_of(root), "app-" + v.b + "\\tolvane-headless.exe");
        EXPECT_EQ(run(root / L"tolvane-start.exe", L""), 0u);
        EXPECT_TRUE(fs::exists(folder_a / L"tolvane-headless.exe"));
        end_programs_under(root);
    }
    {
        SCOPED_TRACE("current unreadable");
        std::ofstream(root / L"current", std::ios::binary | std::ios::trunc);
        EXPECT_EQ(run(root / L"tolvane-start.exe", L""), 0u);
        EXPECT_TRUE(eventually([&] { return runs_from(root / wide("app-" + v.b)); }, 30s));
        end_programs_under(root);
    }
    // With nothing at work, the start program clears the old version again.
    ASSERT_EQ(run(v.installer_b, L"/S"), 0u);
    EXPECT_EQ(run(root / L"tolvane-start.exe", L""), 0u);
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder_a); }, 30s));
    end_programs_under(root);
}

TEST(WindowsInstaller, UninstallRemovesTheProgramAndKeepsThePlayersFiles) {
    Versions v;
    ASSERT_TRUE(v.ready()) << "installers missing; run through tests/windows/installer/run.sh";
    ASSERT_EQ(run(v.installer_a, L"/S"), 0u);
    ASSERT_EQ(run(v.installer_b, L"/S"), 0u);  // two version folders, one of them current
    const fs::path root = default_root();
    ASSERT_TRUE(fs::exists(root / wide("app-" + v.a)));

    // The launcher's own per-user files: choices, opt-outs, a mod backup, the key marker.
    const fs::path config = known_folder_env(L"APPDATA") / L"com.tavomirkelrp.launcher";
    const fs::path local = known_folder_env(L"LOCALAPPDATA") / L"com.tavomirkelrp.launcher";
    const fs::path kept[] = {config / L"game-folder.txt", config / L"mod-opt-outs.json",
                             local / L"Tolvane Mod Backups" / L"run-1" / L"a.pak"};
    for (const auto& f : kept) {
        fs::create_directories(f.parent_path());
        std::ofstream(f) << "player data";
    }
    HKEY marker = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\TavoMirkelRP\\Launcher", 0, nullptr, 0, KEY_WRITE,
                                nullptr, &marker, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ::RegSetValueExW(marker, L"SoftwareDeviceKeyEnrolled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    ::RegCloseKey(marker);

    // Refused while the launcher runs (it holds its single-instance name): nothing goes.
    {
        HeldName launcher(L"tolvane-launcher");
        ASSERT_TRUE(launcher.handle);
        // Run in place (_?=) so its end is the end of the refusal; its exit code says nothing.
        EXPECT_TRUE(run(root / L"uninstall.exe", L"/S _?=" + root.native()).has_value());
        EXPECT_TRUE(fs::exists(root / wide(current_of(root))));
        EXPECT_TRUE(uninstall_value(L"DisplayName").has_value());
    }

    // The uninstaller runs on from a copy of itself; the program folder goes when it is done.
    ASSERT_EQ(run(root / L"uninstall.exe", L"/S"), 0u);
    EXPECT_TRUE(eventually([&] { return !fs::exists(root) && !uninstall_value(L"DisplayName"); }, 60s))
        << "left: " << root.string();
    EXPECT_FALSE(fs::exists(shortcut()));
    for (const auto& f : kept) EXPECT_EQ(read_file(f), "player data") << f.string();
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\TavoMirkelRP\\Launcher", L"SoftwareDeviceKeyEnrolled",
                             RRF_RT_REG_DWORD, nullptr, &value, &size),
              ERROR_SUCCESS);
}
