// The Discord desktop client's IPC pipe for the Windows road tests, run copied as
// Discord.exe (the launcher checks the serving program's image name). A GUI program, like
// the client.
//   discord_standin PIPE_NAME USER_JSON CONTROL_FOLDER
// Serves every connection to PIPE_NAME, one thread each. Before answering a handshake it
// reads CONTROL_FOLDER\discord.mode (one word; missing: "ready"):
//   ready     READY carrying USER_JSON, then keeps the connection until the client leaves
//   midframe  the first half of that READY frame, then closes the pipe
//   silent    never answers; keeps the connection until the client leaves
//   garbage   a frame whose payload is not JSON, then keeps the connection
// Each connection appends "<mode>\n" to CONTROL_FOLDER\discord.log once its handshake came.
#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <string>
#include <thread>

#include "windows/discord_frames.h"

using namespace tolvane::test;

namespace {

std::wstring g_pipe;
std::string g_user;
std::wstring g_control;
std::mutex g_log;

std::string read_mode() {
    HANDLE f = ::CreateFileW((g_control + L"\\discord.mode").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                             FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "ready";
    char buf[64];
    DWORD got = 0;
    std::string mode;
    if (::ReadFile(f, buf, sizeof buf, &got, nullptr)) mode.assign(buf, got);
    ::CloseHandle(f);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) mode.pop_back();
    return mode.empty() ? "ready" : mode;
}

void log_line(const std::string& line) {
    std::lock_guard l(g_log);
    HANDLE f = ::CreateFileW((g_control + L"\\discord.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    write_all(f, line + "\n");
    ::CloseHandle(f);
}

void serve(HANDLE pipe) {
    if (read_handshake(pipe)) {
        const std::string mode = read_mode();
        log_line(mode);
        const std::string ready =
            discord_frame(1, R"({"cmd":"DISPATCH","evt":"READY","nonce":null,"data":{"v":1,"user":)" + g_user + "}}");
        bool keep = true;
        if (mode == "midframe") {
            write_all(pipe, ready.substr(0, 8 + (ready.size() - 8) / 2));
            ::FlushFileBuffers(pipe);
            keep = false;
        } else if (mode == "garbage") {
            write_all(pipe, discord_frame(1, "not json at all"));
        } else if (mode != "silent") {
            write_all(pipe, ready);
        }
        // Whatever the client sends afterwards is read and dropped until it leaves.
        char sink[512];
        DWORD got = 0;
        while (keep && ::ReadFile(pipe, sink, sizeof sink, &got, nullptr) && got > 0) {
        }
    }
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 4) return 2;
    g_pipe = argv[1];
    const std::wstring user = argv[2];
    g_user.resize(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, user.c_str(), int(user.size()), nullptr, 0, nullptr,
                                                    nullptr)));
    ::WideCharToMultiByte(CP_UTF8, 0, user.c_str(), int(user.size()), g_user.data(), int(g_user.size()), nullptr,
                          nullptr);
    g_control = argv[3];
    for (;;) {
        HANDLE pipe = ::CreateNamedPipeW(g_pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                         65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 3;
        if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
            ::CloseHandle(pipe);
            continue;
        }
        std::thread(serve, pipe).detach();
    }
}
