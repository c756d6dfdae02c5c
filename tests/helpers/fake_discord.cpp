// A scriptable stand-in for the Discord desktop client's IPC endpoint. Run it copied as
// Discord.exe (the launcher checks the serving program's image name).
//
//   fake_discord --socket PATH [--user JSON] [--on-connect STEPS]
//
// For each connection it waits for the handshake, prints "handshake <payload>", then runs
// STEPS (comma-separated, default "ready"):
//   ready    READY carrying --user        ping     a Ping {"nonce":"p1"}
//   close    a Close frame                garbage  a frame whose payload is not JSON
//   none     nothing (the client times out)
// Lines on stdin act on the current connection, each answered with "done":
//   raw <hex>   send these bytes          close   send a Close frame
//   hangup      close the connection      quit    exit
// It prints "listening", "connected", "no-handshake" (closed before a handshake),
// "recv <opcode> <payload bytes>" for frames after the handshake, and "eof".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/discord_ipc.h"

using namespace tolvane;

namespace {

std::string g_socket;
std::string g_user = R"({"id":"123456789012345678","username":"fake_user","global_name":"Fake User"})";
std::string g_steps = "ready";

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += std::size_t(n);
    }
    return true;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

void run_steps(int fd) {
    for (const auto& step : split(g_steps, ',')) {
        if (step == "ready") {
            auto user = parse_json(g_user);
            Json ready = Json::object();
            ready["cmd"] = "DISPATCH";
            ready["data"] = Json::object();
            ready["data"]["v"] = 1;
            ready["data"]["user"] = user ? *user : Json(g_user);
            ready["evt"] = "READY";
            ready["nonce"] = nullptr;
            send_all(fd, encode_ipc_frame(k_ipc_frame, ready));
        } else if (step == "ping") {
            send_all(fd, encode_ipc_raw(k_ipc_ping, R"({"nonce":"p1"})"));
        } else if (step == "close") {
            send_all(fd, encode_ipc_raw(k_ipc_close, R"({"code":1000,"message":"bye"})"));
        } else if (step == "garbage") {
            send_all(fd, encode_ipc_raw(k_ipc_frame, "not json at all"));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--socket") g_socket = argv[i + 1];
        else if (k == "--user") g_user = argv[i + 1];
        else if (k == "--on-connect") g_steps = argv[i + 1];
    }
    if (g_socket.empty()) return 2;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (g_socket.size() >= sizeof addr.sun_path) return 2;
    std::memcpy(addr.sun_path, g_socket.c_str(), g_socket.size() + 1);
    ::unlink(g_socket.c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 8) != 0)
        return 3;
    say("listening");

    int client = -1;
    bool handshaken = false;
    std::string inbound;
    std::string line;
    bool stdin_open = true;

    while (true) {
        // One connection at a time: a new one is taken only once the last has ended, so
        // every end is reported before the next "connected".
        pollfd fds[3] = {{client < 0 ? server : -1, POLLIN, 0}, {client, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;

        if (client < 0 && (fds[0].revents & POLLIN)) {
            const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                client = c;
                handshaken = false;
                inbound.clear();
                say("connected");
            }
            continue;
        }
        if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                say(handshaken ? "eof" : "no-handshake");
                ::close(client);
                client = -1;
                continue;
            }
            inbound.append(buf, std::size_t(n));
            while (true) {
                auto f = take_ipc_frame(inbound);
                if (!f || !*f) break;
                if (!handshaken && (*f)->opcode == k_ipc_handshake) {
                    handshaken = true;
                    say("handshake " + dump_json((*f)->payload));
                    run_steps(client);
                } else {
                    say("recv " + std::to_string((*f)->opcode) + " " + (*f)->raw);
                }
            }
            continue;
        }
        if (stdin_open && (fds[2].revents & (POLLIN | POLLHUP))) {
            char c;
            const ssize_t n = ::read(0, &c, 1);
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            const std::string cmd = line.substr(0, line.find(' '));
            const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            line.clear();
            if (cmd == "quit") break;
            if (client >= 0) {
                if (cmd == "raw") send_all(client, from_hex(arg));
                else if (cmd == "close") send_all(client, encode_ipc_raw(k_ipc_close, R"({"code":1000})"));
                else if (cmd == "hangup") {
                    ::close(client);
                    client = -1;
                }
            }
            say("done");
        }
    }
    ::unlink(g_socket.c_str());
    return 0;
}
