/*
 * Runs a small HTTP game server on its own thread and registers enroll, leave, status and play
 * actions that add per-player state over the shared SimQueue. Each player has an enroll time, a
 * one-time ticket and a connected flag. Status holds back "ready" until ready_after has passed;
 * play, once the player is ready, issues a ticket inside a join link. The serve thread spends a
 * matching ticket and marks the player connected, after which status reports "active". m_mutex
 * guards m_players between the action handlers and the serve thread, and every queue call is made
 * outside that lock.
 */
#include "play_area.h"

#include "areas.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane::sim {

namespace {

test::ServerResponse status_answer(Json j) {
    if (!j.contains("connected")) j["connected"] = false;
    return test::json_answer(200, j);
}

// Keeps sending after partial writes and gives up quietly on an error or a zero return.
// MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += std::size_t(w);
    }
}

// Every status other than 200 gets the reason text " Refused". "Connection: close" matches serve's
// one request per connection.
std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

Result<std::unique_ptr<GameServerStandIn>> GameServerStandIn::start(test::CommunityServer& server,
                                                                     std::shared_ptr<SimQueue> queue,
                                                                     PlayOptions options) {
    // The constructor is private, hence plain new. Any early failure below destroys g, and its
    // destructor closes whatever fds were opened.
    std::unique_ptr<GameServerStandIn> g(new GameServerStandIn());
    g->m_options = options;
    g->m_queue = std::move(queue);
    g->m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->m_fd < 0) return fail(std::string("game server socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(g->m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options.game_port);
    if (::inet_pton(AF_INET, options.game_host.c_str(), &a.sin_addr) != 1) return fail("game host is not IPv4");
    if (::bind(g->m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g->m_fd, 16) != 0)
        return fail("game server port " + std::to_string(options.game_port) + ": " + std::strerror(errno));
    // Reads back the bound port, so game_port 0 reports the port the kernel picked.
    socklen_t n = sizeof a;
    ::getsockname(g->m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    g->m_port = ntohs(a.sin_port);
    // Writing to this pipe is how the destructor wakes serve and makes it stop.
    if (::pipe2(g->m_stop_pipe, O_CLOEXEC) != 0) return fail("game server pipe");

    // The handlers capture a raw pointer and own nothing, so the server must not call them once
    // this object is destroyed.
    GameServerStandIn* self = g.get();
    server.on_action("enroll", activated_only([self](test::ActionCall& c) {
        {
            std::lock_guard l(self->m_mutex);
            // Enrolling again resets the enroll time and clears any ticket and the connected flag.
            self->m_players[c.session.token] = Player{std::chrono::steady_clock::now(), {}, false};
        }
        return status_answer(self->m_queue->enroll(c.session.token));
    }));
    server.on_action("leave", activated_only([self](test::ActionCall& c) {
        {
            std::lock_guard l(self->m_mutex);
            self->m_players.erase(c.session.token);
        }
        return status_answer(self->m_queue->leave(c.session.token));
    }));
    server.on_action("status", activated_only([self](test::ActionCall& c) { return self->status(c.session.token); }));
    server.on_action("play", activated_only([self](test::ActionCall& c) {
        // The queue state is read before taking m_mutex, so the two locks are never held together.
        Json place = self->m_queue->status(c.session.token);
        std::lock_guard l(self->m_mutex);
        auto it = self->m_players.find(c.session.token);
        // Answers 409 unless the player enrolled through this object and the queue itself reports
        // "ready".
        if (it == self->m_players.end() || place.value("state", "") != "ready")
            return test::json_answer(409, Json{{"error", "not_ready"}});
        // A fresh ticket for every request: an earlier link is void.
        it->second.ticket = test::random_token();
        Json j = {{"state", "ready"},
                  {"join", "arcanemp://" + self->m_options.game_host + ":" + std::to_string(self->m_port) +
                               "?ticket=" + it->second.ticket}};
        return status_answer(j);
    }));
    // The thread starts last, after the fds, options and handlers are all set up.
    g->m_thread = std::thread([self] { self->serve(); });
    return g;
}

GameServerStandIn::~GameServerStandIn() {
    // Wakes serve through the pipe, joins the thread, and only then closes the fds, so serve never
    // polls a closed descriptor.
    if (m_stop_pipe[1] >= 0) (void)::write(m_stop_pipe[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_fd, m_stop_pipe[0], m_stop_pipe[1]})
        if (fd >= 0) ::close(fd);
}

test::ServerResponse GameServerStandIn::status(const std::string& token) {
    Json place = m_queue->status(token);
    std::lock_guard l(m_mutex);
    auto it = m_players.find(token);
    // A connected player is reported "active" at position 0, whatever the queue says.
    if (it != m_players.end() && it->second.connected)
        return status_answer(Json{{"state", "active"}, {"position", 0}, {"connected", true}});
    // The first in line waits a moment before the slot is granted, as a real queue would.
    if (it != m_players.end() && place.value("state", "") == "ready" &&
        std::chrono::steady_clock::now() - it->second.enrolled < m_options.ready_after)
        place["state"] = "waiting";
    // Every answer goes through status_answer, so connected=false is added unless set above.
    return status_answer(place);
}

void GameServerStandIn::serve() {
    for (;;) {
        // Waits with no timeout for either a connection on the listening socket or a byte on the
        // stop pipe.
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop signal wins even when a connection is also pending.
        if (p[1].revents) return;
        // Connections are handled one at a time on this thread; a failed accept just goes back to
        // polling.
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer(c);
        ::close(c);
    }
}

void GameServerStandIn::answer(int fd) {
    std::string request;
    char buf[2048];
    // Reads until the header end or about 8 KiB. Each read waits at most 2 s, and a timeout or
    // close drops the connection without an answer.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) return;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) return;
        request.append(buf, std::size_t(r));
    }
    const auto line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    // The request line for the root path gets the mod slug and the bound port.
    if (line.rfind("GET / ", 0) == 0) {
        send_all(fd, http_answer(200, Json{{"mod_slug", "hogwarts-mp"}, {"port", m_port}}.dump()));
        return;
    }
    // The stand-in ArcaneMP launcher presents its ticket: "GET /join?ticket=<43> HTTP/1.1".
    const std::string prefix = "GET /join?ticket=";
    if (line.rfind(prefix, 0) == 0) {
        // The ticket is the text between the prefix and the next space: "GET /join?ticket=abc
        // HTTP/1.1" gives "abc".
        const std::string ticket = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        std::lock_guard l(m_mutex);
        for (auto& [token, player] : m_players) {
            // The empty check keeps an empty ticket from matching players who hold none.
            if (!player.ticket.empty() && player.ticket == ticket) {
                player.ticket.clear();  // one time
                player.connected = true;
                send_all(fd, http_answer(200, R"({"ok":true})"));
                return;
            }
        }
        send_all(fd, http_answer(403, R"({"error":"bad_ticket"})"));
        return;
    }
    // Any other request line gets 404.
    send_all(fd, http_answer(404, R"({"error":"not_found"})"));
}

}  // namespace tolvane::sim
