// Discord's IPC on Windows: named pipes \\.\pipe\discord-ipc-N, opened as the client with
// overlapped I/O so every read and write can be given up after its time limit. The pipe
// is opened for identification only: the serving program may learn who connected but
// cannot act as the launcher's user. Its process id comes from the pipe itself
// (GetNamedPipeServerProcessId), which the serving program cannot choose.
//
// The "folders" of the seam are pipe namespaces here: the real one is \\.\pipe\ and
// tests serve under a private sub-name of it, so they never meet a real Discord client.
#include <windows.h>

#include <string>

#include "platform/local_pipe.h"

namespace tolvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::wstring_view k_pipe_root = L"\\\\.\\pipe\\";
// Limit for reading bytes the pipe already holds; such a read completes at once.
constexpr DWORD k_ready_read_ms = 1000;

DWORD millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left >= 0x7FFFFFFF ? DWORD(0x7FFFFFFF) : DWORD(left);
}

class NamedPipe final : public LocalPipe {
public:
    NamedPipe(HANDLE pipe, HANDLE event) : m_pipe(pipe), m_event(event) {}
    ~NamedPipe() override {
        ::CloseHandle(m_pipe);
        ::CloseHandle(m_event);
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    std::optional<std::uint32_t> server_pid() const override {
        ULONG pid = 0;
        if (!::GetNamedPipeServerProcessId(m_pipe, &pid) || pid == 0) return std::nullopt;
        return std::uint32_t(pid);
    }

    PipeReadResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        if (buffer.empty()) return {PipeRead::error, 0};
        const auto deadline = Clock::now() + wait;
        const DWORD want = buffer.size() > 0x10000000 ? DWORD(0x10000000) : DWORD(buffer.size());
        while (true) {
            // Bytes already waiting are taken without a wait that could be cut short:
            // a zero wait must still return what has arrived.
            DWORD avail = 0;
            if (!::PeekNamedPipe(m_pipe, nullptr, 0, nullptr, &avail, nullptr)) return {end_of(::GetLastError()), 0};
            if (avail == 0 && millis_left(deadline) == 0) return {PipeRead::would_block, 0};
            const DWORD size = avail > 0 && avail < want ? avail : want;
            DWORD got = 0;
            const DWORD e = transfer(false, buffer.data(), size, avail > 0 ? k_ready_read_ms : millis_left(deadline), got);
            // A server may send a zero-length message; that is not the end of the pipe.
            if ((e == ERROR_SUCCESS || e == ERROR_MORE_DATA) && got > 0) return {PipeRead::data, got};
            if (e == ERROR_SUCCESS || e == ERROR_OPERATION_ABORTED) {
                if (millis_left(deadline) == 0) return {PipeRead::would_block, 0};
                continue;
            }
            return {end_of(e), 0};
        }
    }

    bool write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
        const auto deadline = Clock::now() + limit;
        while (!bytes.empty()) {
            const DWORD chunk = bytes.size() > 0x10000000 ? DWORD(0x10000000) : DWORD(bytes.size());
            DWORD put = 0;
            if (transfer(true, const_cast<char*>(bytes.data()), chunk, millis_left(deadline), put) != ERROR_SUCCESS)
                return false;
            if (put == 0) return false;
            bytes.remove_prefix(put);
        }
        return true;
    }

private:
    static PipeRead end_of(DWORD e) {
        return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED ? PipeRead::closed : PipeRead::error;
    }

    // One overlapped read or write, waited for up to `wait_ms`; ERROR_OPERATION_ABORTED
    // when the time ran out first. The buffer is never left to a pending operation: a
    // cancelled one is waited for, and bytes it moved before the cancel still count.
    DWORD transfer(bool write, void* data, DWORD size, DWORD wait_ms, DWORD& done) {
        done = 0;
        OVERLAPPED ov{};
        ov.hEvent = m_event;
        ::ResetEvent(m_event);
        const BOOL ok = write ? ::WriteFile(m_pipe, data, size, nullptr, &ov) : ::ReadFile(m_pipe, data, size, nullptr, &ov);
        if (!ok) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return e;
            if (::WaitForSingleObject(m_event, wait_ms) != WAIT_OBJECT_0) ::CancelIoEx(m_pipe, &ov);
        }
        if (::GetOverlappedResult(m_pipe, &ov, &done, TRUE)) return ERROR_SUCCESS;
        const DWORD e = ::GetLastError();
        return e == ERROR_OPERATION_ABORTED && done > 0 ? ERROR_SUCCESS : e;
    }

    HANDLE m_pipe;
    HANDLE m_event;
};

bool is_pipe_namespace(const std::wstring& dir) {
    if (dir.size() < k_pipe_root.size()) return false;
    for (std::size_t i = 0; i < k_pipe_root.size(); ++i) {
        wchar_t c = dir[i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
        if (c != k_pipe_root[i]) return false;
    }
    return true;
}

std::unique_ptr<LocalPipe> connect_pipe(const std::wstring& name) {
    // Busy, absent or denied all mean "not this one": the scan moves on without waiting.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return nullptr;
    if (::GetFileType(pipe) != FILE_TYPE_PIPE) {
        ::CloseHandle(pipe);
        return nullptr;
    }
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        ::CloseHandle(pipe);
        return nullptr;
    }
    return std::make_unique<NamedPipe>(pipe, event);
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_dirs() { return {std::filesystem::path(std::wstring(k_pipe_root))}; }

std::unique_ptr<LocalPipe> open_discord_pipe(unsigned n, const std::vector<std::filesystem::path>& dirs) {
    const std::wstring name = L"discord-ipc-" + std::to_wstring(n);
    for (const auto& dir : dirs) {
        std::wstring base = dir.native();
        // Anything outside the pipe namespace would be opened as a file.
        if (!is_pipe_namespace(base)) continue;
        if (base.back() != L'\\') base.push_back(L'\\');
        if (auto p = connect_pipe(base + name)) return p;
    }
    return nullptr;
}

}  // namespace tolvane::platform
