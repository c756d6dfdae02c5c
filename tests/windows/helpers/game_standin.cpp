// The programs of a player's machine that the Windows road tests need running, a GUI
// program like them, copied under their file names:
//   game_standin --sleep SECONDS     steam.exe, or the game (HogwartsLegacy.exe): stays up
//   game_standin LINK                ArcaneMPLauncher.exe, started with the join link
//                                    "arcanemp://host:port?ticket=T"
// As ArcaneMPLauncher.exe it reads "<its own path>.plan" (lines control=FOLDER, game=PATH,
// seconds=N) and then CONTROL\arcanemp.mode (one word; missing: "play"):
//   play   presents the ticket to the game server (GET /join?ticket=T); on 200 starts
//          GAME with --sleep N, waits for it and ends with 0; a refusal ends it with 1
//   crash  dies before connecting, with the access-violation code 0xC0000005
//   forged presents another ticket than the link's, which the game server refuses
//   stay   as play, but the game stays up until something ends it (ten minutes at most)
// and appends "<mode> joined|refused|crashed" to CONTROL\arcanemp.log.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    std::string out(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr,
                                                      nullptr)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), int(out.size()), nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& s) {
    std::wstring out(std::size_t(::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), out.data(), int(out.size()));
    return out;
}

std::string read_text(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    ::CloseHandle(f);
    return out;
}

void append_line(const std::wstring& path, const std::string& line) {
    HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD put = 0;
    ::WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
    ::CloseHandle(f);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

bool present(const std::string& link, bool forged) {
    const std::string scheme = "arcanemp://";
    if (link.rfind(scheme, 0) != 0) return false;
    const auto q = link.find("?ticket=");
    if (q == std::string::npos) return false;
    const std::string authority = link.substr(scheme.size(), q - scheme.size());
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    std::string ticket = link.substr(q + 8);
    if (forged && !ticket.empty()) ticket[0] = ticket[0] == 'A' ? 'B' : 'A';

    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool ok = false;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s != INVALID_SOCKET && ::connect(s, found->ai_addr, int(found->ai_addrlen)) == 0) {
            const std::string req = "GET /join?ticket=" + ticket + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nConnection: close\r\n\r\n";
            if (::send(s, req.data(), int(req.size()), 0) == int(req.size())) {
                std::string answer;
                char buf[512];
                for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
                ok = answer.rfind("HTTP/1.1 200", 0) == 0;
            }
        }
        if (s != INVALID_SOCKET) ::closesocket(s);
        ::freeaddrinfo(found);
    }
    ::WSACleanup();
    return ok;
}

int run_game(const std::wstring& game, const std::string& seconds) {
    std::wstring line = L"\"" + game + L"\" --sleep " + wide(seconds);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(game.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 2;
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep") {
        ::Sleep(DWORD(std::wcstoul(argv[2], nullptr, 10)) * 1000);
        return 0;
    }
    if (argc != 2) return 2;

    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::map<std::string, std::string> plan;
    const std::string text = read_text(std::wstring(self, n) + L".plan");
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(at, end - at));
        if (auto eq = line.find('='); eq != std::string::npos) plan[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    const std::wstring control = wide(plan["control"]);
    std::string mode = trimmed(read_text(control + L"\\arcanemp.mode"));
    if (mode.empty()) mode = "play";
    const std::wstring log = control + L"\\arcanemp.log";
    if (mode == "crash") {
        append_line(log, mode + " crashed");
        ::ExitProcess(0xC0000005);
    }
    if (!present(utf8(argv[1]), mode == "forged")) {
        append_line(log, mode + " refused");
        return 1;
    }
    append_line(log, mode + " joined");
    const bool own_end = mode != "stay" && plan.count("seconds");
    return run_game(wide(plan["game"]), own_end ? plan["seconds"] : "600");
}
