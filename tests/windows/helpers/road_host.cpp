// Sets up a player's machine inside one Wine prefix (or a Windows test account) and runs
// the launcher there for the Windows road tests, which drive it from outside.
//   road_host --helpers DIR --program EXE --control DIR [--seed DIR] [--game-seconds N]
//             [--with FILE]...
// Setup, as the programs leave things on a player's machine:
// - Discord: discord_standin.exe copied as Discord.exe under %LOCALAPPDATA%\Discord, serving
//   \\.\pipe\discord-ipc-0 (modes: CONTROL\discord.mode);
// - Steam: game_standin.exe copied as steam.exe into %ProgramFiles(x86)%\Steam and running,
//   HKCU\Software\Valve\Steam SteamPath (as Steam writes it: lower case, forward slashes),
//   ActiveProcess pid and ActiveUser, config\loginusers.vdf;
// - the game in a second Steam library, C:\SteamLibrary, listed in libraryfolders.vdf with
//   its appmanifest_990080.acf; the mods folder gets the files of --seed;
// - ArcaneMP: game_standin.exe copied as ArcaneMPLauncher.exe under
//   %LOCALAPPDATA%\Programs\ArcaneMP, registered for arcanemp: under HKCU\Software\Classes,
//   starting the game's HogwartsLegacy.exe for --game-seconds (modes: CONTROL\arcanemp.mode);
// - the launcher: EXE copied into %LOCALAPPDATA%\Programs\Tolvane with the Discord SDK
//   stand-in (DIR\road_sdk\discord_partner_sdk.dll) and every --with FILE beside it.
// Then it reads lines on stdin. Lines starting with '#' are for the host, each answered
// with one '#' line; every other line goes to the launcher's standard input, and the
// launcher's output lines come out on stdout as they are:
//   #start  starts the launcher               -> #started
//   #kill   TerminateProcess on it, exit 1     -> #killed
//   #wait   closes its input, waits for it     -> #exited CODE
//   #dump   the mods folder and every backup   -> #file mods|backup|aside RELPATH SHA256, #dir KIND RELPATH ... #dumped
//           (backups: any "Tolvane Mod Backups" under %LOCALAPPDATA% or beside the game)
//   #aside NAME  what a player does with an entry the launcher asks them to inspect: moves
//           it out of the mods folder into CONTROL\aside  -> #asided, or #failed WHY
//   #games  game-named processes still running -> #games N
// At the end of input it ends the launcher, the stand-ins and any game-named process left
// (a failed test must not wait for a game meant to stay up until something ends it).
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path_text.h"
#include "base/sha256.h"
#include "windows/piped_process.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string u8(const fs::path& p) { return tolvane::path_to_utf8(p); }

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

void copy_as(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

bool set_string(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                             DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool set_dword(const std::wstring& key, const wchar_t* name, DWORD value) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_DWORD, &value, sizeof value) == ERROR_SUCCESS;
}

HANDLE start(const fs::path& program, const std::wstring& args, DWORD* pid = nullptr) {
    std::wstring line = L"\"" + program.native() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          program.parent_path().c_str(), &si, &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    return pi.hProcess;
}

// "c:/program files (x86)/steam": how Steam writes its own folder into the registry.
std::wstring steam_style(const fs::path& p) {
    std::wstring s = p.native();
    for (auto& c : s) {
        if (c == L'\\') c = L'/';
        else if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    }
    return s;
}

std::string vdf_path(const fs::path& p) {
    std::string out;
    for (char c : u8(p)) {
        if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

struct Launcher {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    std::thread reader;
};

void stop(Launcher& l, bool terminate) {
    if (!l.process) return;
    if (l.input) ::CloseHandle(l.input), l.input = nullptr;
    if (terminate) ::TerminateProcess(l.process, 1);
    ::WaitForSingleObject(l.process, INFINITE);
    if (l.reader.joinable()) l.reader.join();
}

bool launch(Launcher& l, const fs::path& program) {
    tolvane::test::PipedProcess p;
    if (!tolvane::test::start_piped(program, program.parent_path().c_str(), p)) return false;
    l.process = p.process;
    l.input = p.input;
    // Wine hands the launcher's standard handles on to what it starts, so a game that outlives
    // it keeps the pipe open: the launcher's end, not the pipe's, ends the reading.
    l.reader = std::thread([out_read = p.output, process = p.process] {
        std::string pending;
        char buf[4096];
        for (bool ended = false;;) {
            DWORD ready = 0, got = 0;
            if (!::PeekNamedPipe(out_read, nullptr, 0, nullptr, &ready, nullptr)) break;  // no writer left
            if (ready == 0) {
                if (ended) break;
                ended = ::WaitForSingleObject(process, 20) == WAIT_OBJECT_0;
                continue;
            }
            if (!::ReadFile(out_read, buf, std::min<DWORD>(ready, sizeof buf), &got, nullptr) || got == 0) break;
            pending.append(buf, got);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                say(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty()) say(pending);
        ::CloseHandle(out_read);
    });
    return true;
}

void dump_tree(const std::string& kind, const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            say("#dir " + kind + " " + u8(fs::relative(it->path(), root)));
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        say("#file " + kind + " " + u8(fs::relative(it->path(), root)) + " " + tolvane::sha256_hex(bytes));
    }
}

// The game-named processes running; with `end`, each is ended too.
int count_games(bool end = false) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    int n = 0;
    for (bool more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
        const std::wstring name = e.szExeFile;
        if (::lstrcmpiW(name.c_str(), L"HogwartsLegacy.exe") != 0 && ::lstrcmpiW(name.c_str(), L"ArcaneMPLauncher.exe") != 0)
            continue;
        ++n;
        if (!end) continue;
        if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID)) {
            ::TerminateProcess(p, 1);
            ::CloseHandle(p);
        }
    }
    ::CloseHandle(snap);
    return n;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    fs::path helpers, program_src, control, seed;
    std::vector<fs::path> with;
    std::wstring game_seconds = L"600";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring k = argv[i];
        if (k == L"--helpers") helpers = argv[i + 1];
        else if (k == L"--program") program_src = argv[i + 1];
        else if (k == L"--control") control = argv[i + 1];
        else if (k == L"--seed") seed = argv[i + 1];
        else if (k == L"--game-seconds") game_seconds = argv[i + 1];
        else if (k == L"--with") with.push_back(argv[i + 1]);
    }
    if (helpers.empty() || program_src.empty() || control.empty()) {
        std::fprintf(stderr, "usage: road_host --helpers DIR --program EXE --control DIR [--seed DIR]\n");
        return 2;
    }
    const fs::path local = env(L"LOCALAPPDATA");
    const fs::path pf86 = env(L"ProgramFiles(x86)");
    if (local.empty() || pf86.empty()) return 3;
    std::vector<HANDLE> standins;
    try {
        // The launcher and the SDK stand-in beside it.
        const fs::path app = local / L"Programs" / L"Tolvane";
        const fs::path program = app / program_src.filename();
        copy_as(program_src, program);
        copy_as(helpers / L"road_sdk" / L"discord_partner_sdk.dll", app / L"discord_partner_sdk.dll");
        for (const auto& f : with) copy_as(f, app / f.filename());

        // Discord.
        const fs::path discord = local / L"Discord" / L"app-1.0.9000" / L"Discord.exe";
        copy_as(helpers / L"discord_standin.exe", discord);
        const std::wstring user =
            LR"({"id":"123456789012345678","username":"road_player","global_name":"ผู้เล่นถนน"})";
        std::wstring quoted_user = L"\"";
        for (wchar_t c : user) {
            if (c == L'"') quoted_user += L"\\\"";
            else quoted_user.push_back(c);
        }
        quoted_user += L"\"";
        HANDLE d = start(discord, L"\\\\.\\pipe\\discord-ipc-0 " + quoted_user + L" \"" + control.native() + L"\"");
        if (!d) throw std::runtime_error("cannot start the Discord stand-in");
        standins.push_back(d);

        // Steam, signed in.
        const fs::path steam = pf86 / L"Steam";
        copy_as(helpers / L"game_standin.exe", steam / L"steam.exe");
        DWORD steam_pid = 0;
        HANDLE s = start(steam / L"steam.exe", L"--sleep 100000", &steam_pid);
        if (!s) throw std::runtime_error("cannot start steam.exe");
        standins.push_back(s);
        write_text(steam / L"config" / L"loginusers.vdf",
                   "\"users\"\n{\n\t\"76561197960265729\"\n\t{\n\t\t\"AccountName\"\t\t\"road\"\n"
                   "\t\t\"PersonaName\"\t\t\"Road Steam\"\n\t\t\"RememberPassword\"\t\t\"1\"\n"
                   "\t\t\"MostRecent\"\t\t\"1\"\n\t\t\"Timestamp\"\t\t\"1765760000\"\n\t}\n}\n");
        const fs::path library = fs::path(L"C:\\SteamLibrary");
        write_text(steam / L"steamapps" / L"libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + vdf_path(steam) +
                       "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"0\"\n\t\t}\n\t}\n"
                       "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + vdf_path(library) +
                       "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"990080\"\t\t\"85000000000\"\n\t\t}\n\t}\n}\n");
        write_text(library / L"steamapps" / L"appmanifest_990080.acf",
                   "\"AppState\"\n{\n\t\"appid\"\t\t\"990080\"\n\t\"Universe\"\t\t\"1\"\n"
                   "\t\"name\"\t\t\"Hogwarts Legacy\"\n\t\"StateFlags\"\t\t\"4\"\n"
                   "\t\"installdir\"\t\t\"Hogwarts Legacy\"\n}\n");
        const std::wstring steam_key = L"Software\\Valve\\Steam";
        if (!set_string(steam_key, L"SteamPath", steam_style(steam)) ||
            !set_string(steam_key, L"SteamExe", steam_style(steam / L"steam.exe")) ||
            !set_dword(steam_key + L"\\ActiveProcess", L"pid", steam_pid) ||
            !set_dword(steam_key + L"\\ActiveProcess", L"ActiveUser", 1))
            throw std::runtime_error("cannot write Steam's registry values");

        // The game.
        const fs::path game = library / L"steamapps" / L"common" / L"Hogwarts Legacy";
        const fs::path win64 = game / L"Phoenix" / L"Binaries" / L"Win64";
        copy_as(helpers / L"game_standin.exe", game / L"HogwartsLegacy.exe");
        copy_as(helpers / L"game_standin.exe", win64 / L"HogwartsLegacy.exe");
        copy_as(helpers / L"game_standin.exe", win64 / L"Phoenix-Win64-Shipping.exe");
        const fs::path mods = game / L"Phoenix" / L"Content" / L"Paks" / L"~mods";
        fs::create_directories(mods);
        if (!seed.empty())
            for (const auto& e : fs::directory_iterator(seed)) fs::copy_file(e.path(), mods / e.path().filename());

        // ArcaneMP, registered for its scheme.
        const fs::path arcanemp = local / L"Programs" / L"ArcaneMP" / L"ArcaneMPLauncher.exe";
        copy_as(helpers / L"game_standin.exe", arcanemp);
        write_text(fs::path(arcanemp.native() + L".plan"),
                   "control=" + u8(control) + "\ngame=" + u8(game / L"HogwartsLegacy.exe") + "\nseconds=" +
                       u8(fs::path(game_seconds)) + "\n");
        if (!set_string(L"Software\\Classes\\arcanemp", nullptr, L"URL:arcanemp") ||
            !set_string(L"Software\\Classes\\arcanemp", L"URL Protocol", L"") ||
            !set_string(L"Software\\Classes\\arcanemp\\shell\\open\\command", nullptr,
                        L"\"" + arcanemp.native() + L"\" \"%1\""))
            throw std::runtime_error("cannot register the arcanemp scheme");

        say("#ready game=" + u8(game) + " program=" + u8(program));

        Launcher launcher;
        std::string line;
        for (int c; (c = std::getchar()) != EOF;) {
            if (c != '\n') {
                line.push_back(char(c));
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "#start") {
                stop(launcher, true);
                launcher = Launcher{};
                say(launch(launcher, program) ? "#started" : "#failed");
            } else if (line == "#kill") {
                stop(launcher, true);
                launcher = Launcher{};
                say("#killed");
            } else if (line == "#wait") {
                DWORD code = 259;
                if (launcher.process) {
                    stop(launcher, false);
                    ::GetExitCodeProcess(launcher.process, &code);
                    ::CloseHandle(launcher.process);
                }
                launcher = Launcher{};
                say("#exited " + std::to_string(code));
            } else if (line.starts_with("#aside ")) {
                std::error_code ec;
                const fs::path aside = control / L"aside";
                fs::create_directories(aside, ec);
                const fs::path name = tolvane::path_from_utf8(line.substr(7));
                if (!ec) fs::rename(mods / name, aside / name, ec);
                say(ec ? "#failed " + ec.message() : "#asided");
            } else if (line == "#dump") {
                dump_tree("mods", mods);
                dump_tree("aside", control / L"aside");
                // The backups go under the local application data or beside the game folder.
                for (const fs::path& root : {local, library / L"steamapps" / L"common"}) {
                    std::error_code ec;
                    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
                         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                        if (it->path().filename() == L"Tolvane Mod Backups" && it->is_directory(ec)) {
                            dump_tree("backup", it->path());
                            it.disable_recursion_pending();
                        }
                    }
                }
                say("#dumped");
            } else if (line == "#games") {
                say("#games " + std::to_string(count_games()));
            } else if (launcher.input) {
                const std::string out = line + "\n";
                DWORD put = 0;
                ::WriteFile(launcher.input, out.data(), DWORD(out.size()), &put, nullptr);
            }
            line.clear();
        }
        stop(launcher, true);
        count_games(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "road_host: %s\n", e.what());
        for (HANDLE h : standins) ::TerminateProcess(h, 1);
        count_games(true);
        return 4;
    }
    for (HANDLE h : standins) ::TerminateProcess(h, 1);
    return 0;
}
