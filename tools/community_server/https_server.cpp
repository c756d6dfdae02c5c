#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 30000
#endif
#ifndef OPENSSL_NO_DEPRECATED
#define OPENSSL_NO_DEPRECATED
#endif

#include "community_server/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

namespace tolvane::test {
namespace {

// Checked before each read while no blank line has ended the head, so the buffer can grow up to
// one 16 KiB read past this limit before the client gets 431 and the connection closes.
constexpr std::size_t kMaxHead = 64 * 1024;

// Folds only A–Z and ignores the locale, which is enough for HTTP header names and tokens.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around a header value.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches the name in any case, so a handler's "content-length" or "Content-Length" both stop
// serve() from adding a second one.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower_name; });
}

// Codes not listed get the generic phrase "Status"; the status line stays well formed because
// clients read the number.
const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Drains the whole OpenSSL error queue into the message, so later OpenSSL calls on this thread do
// not see these errors.
std::string ssl_errors(const std::string& what) {
    std::string text = what;
    unsigned long code = 0;
    char buf[256];
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

// The header keeps the context as void* so it does not need OpenSSL headers; this restores the
// real type.
SSL_CTX* ctx_of(void* p) { return static_cast<SSL_CTX*>(p); }

}  // namespace

// Owned by m_connections through unique_ptr in a std::list, so the raw pointer its thread captures
// stays valid until the accept loop reaps it after `done` is set.
struct HttpsServer::Connection {
    std::uint64_t id = 0;
    int fd = -1;  // guarded by the server mutex once the thread runs
    SSL* ssl = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string buffer;  // bytes read but not yet parsed

    // > 0 bytes appended to buffer; 0 closed or failed.
    std::size_t read_more() {
        char chunk[16 * 1024];
        if (ssl) {
            size_t n = 0;
            // Any failure maps to 0, including a peer's close_notify and, with
            // SSL_OP_IGNORE_UNEXPECTED_EOF, a TCP close without one.
            if (SSL_read_ex(ssl, chunk, sizeof chunk, &n) != 1) return 0;
            buffer.append(chunk, n);
            return n;
        }
        // Only EINTR is retried; recv returning 0 means the peer closed the connection in order.
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
    }

    // Loops until every byte is written. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE
    // on plain sockets; for TLS writes, the connection thread blocks that signal instead.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl) {
                size_t n = 0;
                if (SSL_write_ex(ssl, data.data(), data.size(), &n) != 1) return false;
                data.remove_prefix(n);
            } else {
                ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }
};

// Linear scan that returns the first match, so of duplicate headers the earliest wins; serve()
// stores names lower-cased, so a caller passing mixed case finds nothing.
std::optional<std::string> ReceivedRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

HttpsServer::HttpsServer(HttpsServerOptions options) : m_options(std::move(options)) {}

// The shared test CA is filled in only for TLS, so in plain mode `ca` stays empty and ca_file()
// returns an empty string.
Result<std::unique_ptr<HttpsServer>> HttpsServer::start(HttpsServerOptions options) {
    if (!options.plain_http && !options.ca) {
        auto ca = TestCa::shared();
        if (!ca) return ca.failure();
        options.ca = *ca;
    }
    std::unique_ptr<HttpsServer> server(new HttpsServer(std::move(options)));
    if (auto s = server->listen(); !s) return s.failure();
    // The acceptor starts only after listen() succeeded; the destructor joins it before the
    // server's memory goes away.
    server->m_acceptor = std::thread([p = server.get()] { p->accept_loop(); });
    return server;
}

Status HttpsServer::listen() {
    if (!m_options.plain_http) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) return fail(ssl_errors("SSL_CTX_new"));
        m_ssl_ctx = ctx;
        // Refuses anything older than TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // A client closing TCP without close_notify then ends the read as a plain EOF instead of
        // an SSL error.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        const auto& ca = *m_options.ca;
        // The certificate and key are parsed from in-memory PEM. The context takes its own
        // references, so the local copies are freed whether loading worked or not.
        BIO* cert_bio = BIO_new_mem_buf(ca.server_cert_pem().data(), static_cast<int>(ca.server_cert_pem().size()));
        X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(cert_bio);
        BIO* key_bio = BIO_new_mem_buf(ca.server_key_pem().data(), static_cast<int>(ca.server_key_pem().size()));
        EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(key_bio);
        // check_private_key also rejects a key that does not match the certificate.
        bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) return fail(ssl_errors("server certificate"));
    }

    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port.
    addr.sin_port = htons(m_options.port);
    if (m_options.port != 0) {
        // A restarted simulator must get its fixed port back while old sockets linger.
        int one = 1;
        ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    if (::listen(m_listen_fd, 64) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    // Reads back the port actually bound, so port() and url() report the real one even when 0 was
    // asked for.
    if (::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(std::string("getsockname: ") + std::strerror(errno));
    m_port = ntohs(addr.sin_port);
    // stop() writes to this eventfd to make the accept loop's poll return.
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    return {};
}

// stop() joins every thread before connections are destroyed and fds closed. The TLS context is
// freed last because each connection's SSL object was created from it; freeing a null context in
// plain mode does nothing.
HttpsServer::~HttpsServer() {
    stop();
    m_connections.clear();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    if (m_wake_fd >= 0) ::close(m_wake_fd);
    SSL_CTX_free(ctx_of(m_ssl_ctx));
}

// Setting the flag under the mutex means a thread in wait_unless_stopping cannot check the
// predicate and then miss the notify. Calling stop() a second time, as the destructor does after
// an owner's call, finds nothing left to join.
void HttpsServer::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_cv.notify_all();
    if (m_wake_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wake_fd, &one, sizeof one);
    }
    // The acceptor is joined before the connection list is walked, so no new connection can be
    // added meanwhile.
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        // Wakes threads blocked in a read or a handshake; they close their own sockets.
        std::lock_guard lock(m_mutex);
        for (auto& c : m_connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : m_connections)
        if (c->thread.joinable()) c->thread.join();
}

void HttpsServer::route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = std::move(handler);
}

std::string HttpsServer::url(std::string_view path) const {
    return std::string(m_options.plain_http ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port) +
           std::string(path);
}

std::string HttpsServer::ca_file() const { return m_options.ca ? m_options.ca->ca_file() : std::string(); }

std::vector<ReceivedRequest> HttpsServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// True when the full duration passed, false as soon as stop() is called or if it already was.
bool HttpsServer::wait_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lock(m_mutex);
    return !m_stop_cv.wait_for(lock, d, [this] { return m_stopping.load(); });
}

void HttpsServer::accept_loop() {
    std::uint64_t next_id = 1;
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        // No timeout: only an incoming connection or the eventfd wakes this thread.
        int r = ::poll(fds, 2, -1);
        // The stop flag is checked before accepting, so a pending connection does not delay
        // shutdown.
        if (m_stopping) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // A failed accept is skipped and the loop polls again.
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before any TLS handshake, so failed handshakes show in accepted_connections().
        m_accepted.fetch_add(1);

        std::lock_guard lock(m_mutex);
        // Finished connections are reaped here so a long test does not pile up threads.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Connection>();
        conn->id = next_id++;
        conn->fd = fd;
        Connection* raw = conn.get();
        m_connections.push_back(std::move(conn));
        // The thread starts while the mutex is held, but serve() takes the mutex only in finish(),
        // which serialises closing the fd with stop()'s shutdown.
        raw->thread = std::thread([this, raw] {
            // A peer that went away must not kill the test process through SIGPIPE.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            serve(*raw);
            raw->done = true;
        });
    }
}

// Every complete request is recorded before the route lookup, so 404s also appear in requests().
// The handler is copied out and called without the lock, so handlers can call route() and
// requests() without deadlock.
ServerResponse HttpsServer::dispatch(const ReceivedRequest& request) {
    RouteHandler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        auto it = m_routes.find({request.method, request.path()});
        if (it != m_routes.end()) handler = it->second;
    }
    if (!handler) {
        ServerResponse not_found;
        not_found.status = 404;
        return not_found;
    }
    // A throwing handler becomes a 500 whose body carries the exception text, instead of ending
    // the connection thread.
    try {
        return handler(request);
    } catch (const std::exception& e) {
        ServerResponse error;
        error.status = 500;
        error.body = std::string("handler threw: ") + e.what();
        return error;
    } catch (...) {
        ServerResponse error;
        error.status = 500;
        error.body = "handler threw";
        return error;
    }
}

void HttpsServer::serve(Connection& conn) {
    enum class End { graceful, reset };
    End end = End::graceful;
    // A graceful end sends TLS close_notify first. A reset sets SO_LINGER to zero so close() sends
    // a TCP RST. The fd is closed under the mutex because stop() reads it.
    auto finish = [&] {
        if (conn.ssl && end == End::graceful) SSL_shutdown(conn.ssl);
        std::lock_guard lock(m_mutex);
        if (end == End::reset) {
            linger hard{1, 0};
            ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(conn.fd);
        conn.fd = -1;
        SSL_free(conn.ssl);
        conn.ssl = nullptr;
    };

    if (!m_options.plain_http) {
        conn.ssl = SSL_new(ctx_of(m_ssl_ctx));
        // A failed handshake is reset without close_notify; clearing the error queue keeps its
        // errors from showing up in later OpenSSL calls on this thread.
        if (!conn.ssl || SSL_set_fd(conn.ssl, conn.fd) != 1 || SSL_accept(conn.ssl) != 1) {
            ERR_clear_error();
            end = End::reset;
            return finish();
        }
    }

    // Error answers carry no body and always end the connection, since the rest of the stream
    // cannot be trusted.
    auto bad_request = [&](int status) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        conn.write_all(head);
    };

    // Keep-alive loop; the buffer may already hold the start of a pipelined next request.
    while (!m_stopping) {
        std::size_t head_end;
        while ((head_end = conn.buffer.find("\r\n\r\n")) == std::string::npos) {
            if (conn.buffer.size() > kMaxHead) {
                bad_request(431);
                return finish();
            }
            if (conn.read_more() == 0) return finish();
        }

        ReceivedRequest request;
        request.connection = conn.id;
        std::string_view head(conn.buffer.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        // For "GET /x HTTP/1.1": sp1 is 3, sp2 is 6, the target is substr(4, 2) = "/x". sp2 == sp1
        // means only one space, which is rejected.
        auto sp2 = request_line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1 || request_line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
            bad_request(400);
            return finish();
        }
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        const bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
        // With no CRLF in the head there are no header lines to parse.
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto eol = rest.find("\r\n");
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                bad_request(400);
                return finish();
            }
            // Names are stored lower-cased and values trimmed, which is what
            // ReceivedRequest::header() expects.
            request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }

        // Any Transfer-Encoding at all, chunked or not, gets 501 and a close.
        if (request.header("transfer-encoding")) {  // no client under test sends chunked bodies
            bad_request(501);
            return finish();
        }
        std::uint64_t body_length = 0;
        if (auto cl = request.header("content-length")) {
            // from_chars takes only digits: "12abc" stops early, and an empty or signed value
            // fails, so both get 400.
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), body_length);
            if (ec != std::errc() || p != cl->data() + cl->size()) {
                bad_request(400);
                return finish();
            }
        }
        // The interim 100 Continue is sent before waiting for the body, so a client that asked for
        // it goes on sending.
        if (auto expect = request.header("expect"); expect && lower(*expect) == "100-continue") {
            if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return finish();
        }
        const std::size_t body_start = head_end + 4;
        // With head_end 100 and Content-Length 10, body_start is 104 and reading continues until
        // the buffer holds at least 114 bytes.
        while (conn.buffer.size() - body_start < body_length) {
            if (conn.read_more() == 0) return finish();
        }
        request.body = conn.buffer.substr(body_start, body_length);
        // Erasing only this request's bytes leaves any pipelined next request at the start of the
        // buffer.
        conn.buffer.erase(0, body_start + body_length);

        auto connection_header = request.header("connection");
        // An explicit Connection header decides, and anything but "close" keeps the connection
        // open; without one, HTTP/1.0 closes and HTTP/1.1 stays open.
        bool keep_alive = connection_header ? lower(*connection_header) != "close" : !http10;

        ServerResponse response = dispatch(request);
        // If stop() arrives during the delay, the connection is reset without any answer.
        if (response.delay.count() > 0 && !wait_unless_stopping(response.delay)) {
            end = End::reset;
            return finish();
        }

        // Status 0 writes nothing, but abort_connection and keep-alive are still honoured below.
        if (response.status != 0) {
            const bool streamed = static_cast<bool>(response.next_chunk);
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
            for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
            if (streamed) {
                if (!has_header(response.headers, "transfer-encoding")) out += "Transfer-Encoding: chunked\r\n";
            } else if (!has_header(response.headers, "content-length")) {
                // With body "abc" and declared_length 10, the head says 10 but only 3 bytes
                // follow.
                out += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
            }
            out += "\r\n";
            if (!streamed) {
                out += response.body;
                if (!conn.write_all(out)) return finish();
                // The connection is then closed, so the client sees a short body instead of
                // waiting forever; a smaller declared length leaves extra bytes on a kept-alive
                // connection.
                if (response.declared_length && *response.declared_length > response.body.size()) keep_alive = false;
            } else {
                if (!conn.write_all(out)) return finish();
                bool first = true;
                for (;;) {
                    // The pause applies only between chunks, so the first chunk follows the head
                    // at once.
                    if (!first && response.chunk_pause.count() > 0 && !wait_unless_stopping(response.chunk_pause)) {
                        end = End::reset;
                        return finish();
                    }
                    first = false;
                    std::optional<std::string> chunk;
                    // A throwing chunk source resets the connection mid-stream.
                    try {
                        chunk = response.next_chunk();
                    } catch (...) {
                        end = End::reset;
                        return finish();
                    }
                    if (!chunk) break;
                    if (chunk->empty()) continue;  // an empty chunk would end the body
                    char size[32];
                    // The chunk size goes out in hex: a 300-byte chunk is framed as "12c\r\n" +
                    // data + "\r\n".
                    auto [p, ec] = std::to_chars(size, size + sizeof size, chunk->size(), 16);
                    std::string framed(size, p);
                    framed += "\r\n";
                    framed += *chunk;
                    framed += "\r\n";
                    if (!conn.write_all(framed)) return finish();
                }
                // An aborted stream omits the final empty chunk, so the client sees an incomplete
                // body.
                if (!response.abort_connection && !conn.write_all("0\r\n\r\n")) return finish();
            }
        }
        // Also applies to status 0, giving a reset with no answer at all.
        if (response.abort_connection) {
            end = End::reset;
            return finish();
        }
        if (!keep_alive) return finish();
    }
    // Reached only when the stop flag is seen between requests, which ends the connection
    // gracefully.
    finish();
}

}  // namespace tolvane::test
