/*
 * Test helpers that start helper programs copied into the sandbox, write lines to their stdin and
 * read their stdout line by line against deadlines. ChildProcess owns the pid and its two pipe
 * ends, and kills and reaps the child when stopped or destroyed. FakeDiscord runs fake_discord
 * through a ChildProcess on a chosen socket and waits for it to print listening before returning.
 * FakeSdk copies the fake SDK library into a program folder and also loads it into the test with
 * dlopen, so the test can configure it, release held approvals and read a JSON report of live
 * handles.
 */
#pragma once
// Real child processes for the account tests: helper programs copied under the image
// names the launcher checks (Discord.exe, steam.exe), talked to over pipes.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/discord_authorize.h"
#include "accounts/discord_ipc.h"
#include "base/json.h"
#include "fixtures/sandbox.h"

extern char** environ;

namespace tolvane::test {

// Helpers sit directly in TOLVANE_TEST_BIN_DIR; fake_sdk_binary looks one folder deeper.
inline std::filesystem::path helper_binary(const char* name) {
    return std::filesystem::path(TOLVANE_TEST_BIN_DIR) / name;
}

// Copies a helper program to `dir/image_name`, ready to run under that name.
inline std::filesystem::path copy_program(const std::filesystem::path& from, const std::filesystem::path& dir,
                                          const std::string& image_name) {
    // overwrite_existing lets a test copy to the same place again; permissions replaces the whole
    // mode, so the copy is runnable whatever bits the source had.
    std::filesystem::create_directories(dir);
    const auto to = dir / image_name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args) {
        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of other programs spawned meanwhile; the dup2 copies on
        // fds 0 and 1 lose that flag, so only the child's stdin and stdout survive its exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // argv holds pointers into all, so all must outlive the spawn; argv[0] is the program
        // path.
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // ETXTBSY: another thread's fork may briefly hold the fresh copy open for writing.
        int rc = 0;
        // Up to 50 tries 20 ms apart, about a second in all; any other result, success included,
        // ends the loop and the last code stands.
        for (int attempt = 0; attempt < 50; ++attempt) {
            rc = posix_spawn(&m_pid, all[0].c_str(), &fa, nullptr, argv.data(), environ);
            if (rc != ETXTBSY) break;
            ::usleep(20000);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed the child's ends, so reading m_stdout sees end of file once the
        // child exits.
        m_stdin = in[1];
        m_stdout = out[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return std::uint32_t(m_pid); }

    // SIGKILL then waitpid, so no zombie is left. Each step checks its own -1 marker, so a second
    // call, as from the destructor after an explicit stop, does nothing.
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_stdout >= 0) ::close(m_stdout);
        m_stdin = m_stdout = -1;
    }

    // ASSERT_EQ returns from this void function on a short write, failing the test.
    void send_line(const std::string& line) {
        const std::string s = line + "\n";
        ASSERT_EQ(::write(m_stdin, s.data(), s.size()), ssize_t(s.size()));
    }

    // Next line of output; empty on time-out or end.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        // Bytes past the first newline stay in m_buffer for the next call. Time-out, poll error,
        // read error and end of file all return empty, so an empty line looks the same as none.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            // Recomputed each pass so several partial reads share one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{m_stdout, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return {};
            char buf[4096];
            const ssize_t n = ::read(m_stdout, buf, sizeof buf);
            if (n <= 0) return {};
            m_buffer.append(buf, std::size_t(n));
        }
    }

    // Reads lines until one starts with `prefix`; returns it (empty when none came).
    std::string wait_for(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // rfind at 0 is a starts-with test. A non-matching line goes to m_seen for drain; an empty
        // one ends the wait, since read_line returns empty on time-out or end.
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (line.rfind(prefix, 0) == 0) return line;
            m_seen.push_back(line);
            if (line.empty()) return {};
        }
        return {};
    }
    // Lines skipped over by wait_for, plus anything already printed.
    std::vector<std::string> drain(std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
        // Each read waits up to limit, so by default drain ends 200 ms after the last line; m_seen
        // is handed back and emptied.
        while (true) {
            auto line = read_line(limit);
            if (line.empty()) break;
            m_seen.push_back(line);
        }
        return std::exchange(m_seen, {});
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
    std::vector<std::string> m_seen;
};

// Two lowercase digits per byte, high nibble first: the byte 0x1F gives "1f".
inline std::string to_hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// A fake Discord client serving `dir/discord-ipc-<n>` under `image_name`.
class FakeDiscord {
public:
    // Each n gets its own bin-<n> folder and discord-ipc-<n> socket, so several fakes can run at
    // once under one image name. m_program is declared before m_child, so the copy exists before
    // the child is spawned from it.
    FakeDiscord(const Sandbox& sb, const std::filesystem::path& ipc_dir, unsigned n, const std::string& user_json,
                const std::string& on_connect = "ready", const std::string& image_name = "Discord.exe")
        : m_program(copy_program(helper_binary("fake_discord"), sb / ("bin-" + std::to_string(n)), image_name)),
          m_child(m_program, {"--socket", (ipc_dir / ("discord-ipc-" + std::to_string(n))).string(), "--user",
                              user_json, "--on-connect", on_connect}) {
        EXPECT_EQ(m_child.read_line(), "listening");
    }
    ChildProcess& process() { return m_child; }
    // Sends raw bytes on the current connection and waits until they are written.
    void send(const std::string& bytes) {
        // Hex keeps arbitrary bytes, newlines included, from breaking the line protocol; done
        // confirms the write.
        m_child.send_line("raw " + to_hex(bytes));
        EXPECT_EQ(m_child.wait_for("done"), "done");
    }
    void send_user_update(const std::string& user_json) {
        // Wraps a CURRENT_USER_UPDATE dispatch carrying user_json in one IPC frame through
        // encode_ipc_raw.
        send(encode_ipc_raw(k_ipc_frame, R"({"cmd":"DISPATCH","data":)" + user_json + R"(,"evt":"CURRENT_USER_UPDATE"})"));
    }

private:
    std::filesystem::path m_program;
    ChildProcess m_child;
};

inline std::string discord_user(const std::string& id, const std::string& global_name = "Fake User",
                                const std::string& username = "fake_user") {
    // Values are pasted in unescaped, so ids and names must contain no quotes or backslashes.
    return R"({"id":")" + id + R"(","username":")" + username + R"(","global_name":")" + global_name + R"("})";
}

inline std::filesystem::path fake_sdk_binary() {
    return std::filesystem::path(TOLVANE_TEST_BIN_DIR) / "fake_sdk" / k_discord_sdk_file;
}

// The fake SDK copied beside a "program" in the sandbox and opened by the test too, so
// the test can script it and read what the launcher did with it.
class FakeSdk {
public:
    explicit FakeSdk(const std::filesystem::path& program_dir) {
        std::filesystem::create_directories(program_dir);
        path = program_dir / k_discord_sdk_file;
        std::filesystem::copy_file(fake_sdk_binary(), path, std::filesystem::copy_options::overwrite_existing);
        // RTLD_NOW resolves every symbol at load, so a library that cannot be bound fails here and
        // throws with dlerror's text.
        m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) throw std::runtime_error(::dlerror());
        m_configure = reinterpret_cast<void (*)(const char*)>(::dlsym(m_handle, "FakeSdk_Configure"));
        m_report = reinterpret_cast<void (*)(char*, std::size_t)>(::dlsym(m_handle, "FakeSdk_Report"));
        m_release = reinterpret_cast<void (*)()>(::dlsym(m_handle, "FakeSdk_Release"));
    }
    ~FakeSdk() { ::dlclose(m_handle); }
    void configure(const std::string& json) { m_configure(json.c_str()); }
    // Lets a "hold" approval go through.
    void release() { m_release(); }
    Json report() {
        // The report is written NUL-terminated into 4096 bytes; trimming at the first NUL and
        // falling back to null Json on a parse failure makes a bad report fail the expectations.
        std::string buf(4096, '\0');
        m_report(buf.data(), buf.size());
        buf.resize(strlen(buf.c_str()));
        return parse_json(buf).value_or(Json());
    }
    // Every handle, string and callback context was released exactly once.
    void expect_all_released() {
        const Json r = report();
        for (const char* k : {"live_clients", "live_args", "live_verifiers", "live_challenges", "live_results",
                              "live_strings"})
            EXPECT_EQ(r[k], 0) << k << " in " << dump_json(r);
        // Each authorize hands out one callback context, so both counts match once every context
        // was released.
        EXPECT_EQ(r["contexts_released"], r["authorizes"]) << dump_json(r);
    }

    std::filesystem::path path;

private:
    void* m_handle = nullptr;
    void (*m_configure)(const char*) = nullptr;
    void (*m_report)(char*, std::size_t) = nullptr;
    void (*m_release)() = nullptr;
};

}  // namespace tolvane::test
