// A stand-in for the Discord desktop client's IPC endpoint, run copied as Discord.exe (the
// launcher checks the serving program's image name). A GUI program, like the client.
//   pipe_server PIPE_NAME READY_FILE
// Creates one instance of PIPE_NAME, then writes READY_FILE. For the one client it
// expects a Handshake frame, answers READY with a fixed user, and waits for the client
// to leave.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

namespace {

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

}  // namespace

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

    char header[8];
    if (!read_exact(pipe, header, 8) || header[0] != 0) return 6;
    const std::uint32_t size = std::uint32_t(std::uint8_t(header[4])) | std::uint32_t(std::uint8_t(header[5])) << 8 |
                               std::uint32_t(std::uint8_t(header[6])) << 16 | std::uint32_t(std::uint8_t(header[7])) << 24;
    std::string payload(size, '\0');
    if (size > 65536 || !read_exact(pipe, payload.data(), size)) return 7;
    const std::string reply = frame(
        1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1,"user":{"id":"123456789012345678","username":"fake_user","global_name":"Fake User"}}})");
    DWORD put = 0;
    if (!::WriteFile(pipe, reply.data(), DWORD(reply.size()), &put, nullptr)) return 8;
    char sink[256];
    while (read_exact(pipe, sink, 1)) {
    }
    return 0;
}
