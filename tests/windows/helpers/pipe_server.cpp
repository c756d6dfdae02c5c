// A stand-in for the Discord desktop client's IPC endpoint, run copied as Discord.exe (the
// launcher checks the serving program's image name). A GUI program, like the client.
//   pipe_server PIPE_NAME READY_FILE
// Creates one instance of PIPE_NAME, then writes READY_FILE. For the one client it
// expects a Handshake frame, answers READY with a fixed user, and waits for the client
// to leave.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "windows/discord_frames.h"

using namespace tolvane::test;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 3) return 2;
    HANDLE pipe = ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    HANDLE ready = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(ready);
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 5;

    if (!read_handshake(pipe)) return 6;
    const std::string reply = discord_frame(
        1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1,"user":{"id":"123456789012345678","username":"fake_user","global_name":"Fake User"}}})");
    DWORD put = 0;
    if (!::WriteFile(pipe, reply.data(), DWORD(reply.size()), &put, nullptr)) return 8;
    char sink[256];
    while (read_exact(pipe, sink, 1)) {
    }
    return 0;
}
