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

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::wstring g_pipe;
std::string g_user;
std::wstring g_control;
std::mutex g_log;

std::string frame(std::uint32_t opcode, const std::string& json) {
    std::string f(8, '\0');
    for (int i = 0; i < 4; ++i) {
        f[i] = char((opcode >> (8 * i)) & 0xFF);
        f[4 + i] = char((json.size() >> (8 * i)) & 0xFF);
    }
    return f + json;
}

bool read_exact(HANDLE h, char* out, DWORD size) {
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(h, out, size, &got, nullptr) || got == 0) return false;
        out += got;
        size -= got;
    }
    return true;
}

bool write_all(HANDLE h, const std::string& bytes) {
    DWORD put = 0;
    return ::WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
}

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
    char header[8];
    if (read_exact(pipe, header, 8) && header[0] == 0) {
        const std::uint32_t size = std::uint32_t(std::uint8_t(header[4])) | std::uint32_t(std::uint8_t(header[5])) << 8 |
                                   std::uint32_t(std::uint8_t(header[6])) << 16 |
                                   std::uint32_t(std::uint8_t(header[7])) << 24;
        std::string payload(size, '\0');
        if (size <= 65536 && read_exact(pipe, payload.data(), size)) {
            const std::string mode = read_mode();
            log_line(mode);
            const std::string ready =
                frame(1, R"({"cmd":"DISPATCH","evt":"READY","nonce":null,"data":{"v":1,"user":)" + g_user + "}}");
            bool keep = true;
            if (mode == "midframe") {
                write_all(pipe, ready.substr(0, 8 + (ready.size() - 8) / 2));
                ::FlushFileBuffers(pipe);
                keep = false;
            } else if (mode == "garbage") {
                write_all(pipe, frame(1, "not json at all"));
            } else if (mode != "silent") {
                write_all(pipe, ready);
            }
            // Whatever the client sends afterwards is read and dropped until it leaves.
            char sink[512];
            DWORD got = 0;
            while (keep && ::ReadFile(pipe, sink, sizeof sink, &got, nullptr) && got > 0) {
            }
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
