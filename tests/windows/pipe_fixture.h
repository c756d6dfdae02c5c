#pragma once
// Named-pipe fixtures for the Discord pipe tests: a private pipe namespace per test, so no
// real Discord client is ever reached, and discord-ipc-N served from the test program itself.
#include <windows.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "windows/process_fixture.h"

namespace tolvane::test {

inline fs::path private_pipe_namespace() {
    static unsigned counter = 0;
    return fs::path(L"\\\\.\\pipe\\tolvane-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64()));
}

// One listening instance of discord-ipc-N, served from this process with plain blocking
// calls; a client connects to it as soon as it exists.
class PipeServer {
public:
    PipeServer(const fs::path& ns, unsigned n, DWORD buffer_size = 4096)
        : m_h(::CreateNamedPipeW((ns.native() + L"\\discord-ipc-" + std::to_wstring(n)).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer_size, buffer_size, 0,
                                 nullptr)) {
        EXPECT_NE(m_h, INVALID_HANDLE_VALUE) << ::GetLastError();
    }
    ~PipeServer() { close(); }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    void write(std::string_view bytes) {
        DWORD put = 0;
        ASSERT_TRUE(::WriteFile(m_h, bytes.data(), DWORD(bytes.size()), &put, nullptr)) << ::GetLastError();
        ASSERT_EQ(put, bytes.size());
    }
    std::string read(std::size_t size) {
        std::string out(size, '\0');
        std::size_t have = 0;
        while (have < size) {
            DWORD got = 0;
            if (!::ReadFile(m_h, out.data() + have, DWORD(size - have), &got, nullptr) || got == 0) break;
            have += got;
        }
        out.resize(have);
        return out;
    }
    // Bytes the client wrote before it closed its end (call after it has).
    std::size_t bytes_received() {
        std::size_t total = 0;
        char buf[256];
        DWORD got = 0;
        while (::ReadFile(m_h, buf, sizeof buf, &got, nullptr) && got > 0) total += got;
        return total;
    }
    // Whether a client connected and left.
    bool client_came_and_went() {
        DWORD avail = 0;
        return !::PeekNamedPipe(m_h, nullptr, 0, nullptr, &avail, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
    }
    void close() {
        if (m_h != INVALID_HANDLE_VALUE) ::CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h;
};

}  // namespace tolvane::test
