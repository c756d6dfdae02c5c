#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: TLS (certificate from TestCa) or
// plain HTTP, an ephemeral port, keep-alive, one thread per connection.
//
//   auto started = HttpsServer::start();
//   ASSERT_TRUE(started) << started.error();
//   auto& server = **started;
//   server.route("POST", "/api/launcher/start", [](const ReceivedRequest& r) {
//       ServerResponse out;
//       out.headers = {{"Content-Type", "application/json"}};
//       out.body = R"({"session":"..."})";
//       return out;
//   });
//   client options: extra_ca_file = server.ca_file(); request url = server.url("/api/launcher/start")
//   afterwards: server.requests(), server.accepted_connections()
//
// Routes match the method exactly and the path without its query. An unknown route gets
// 404 with an empty body. Handlers run on the connection's thread, several at once when
// clients use several connections; they may call route() and requests().
// The destructor stops accepting, wakes every delay and pause, cuts open connections and
// joins all threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "community_server/test_ca.h"

namespace tolvane::test {

struct ReceivedRequest {
    std::string method;
    std::string target;  // path with query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;
    std::uint64_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    std::string path() const { return target.substr(0, target.find('?')); }
    // First value of the header; name lower-case.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct ServerResponse {
    // 0: answer nothing at all (combine with abort_connection or the client just waits).
    int status = 200;
    // Sent in order as given. The server adds Content-Length (or Transfer-Encoding: chunked
    // for a stream) unless these already name it; it adds nothing else.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before anything of the answer is written.
    std::chrono::milliseconds delay{0};
    // Content-Length to announce instead of body.size(). When larger than the body, the
    // body is sent and the connection closed; when smaller, the whole body is still sent
    // and the connection kept open, as a broken server would.
    std::optional<std::uint64_t> declared_length;
    // Streamed body: when set, `body` and `declared_length` are ignored and the answer is
    // chunked; each value returned is written and flushed as one chunk, nullopt ends it.
    std::function<std::optional<std::string>()> next_chunk;
    std::chrono::milliseconds chunk_pause{0};  // waited before each chunk after the first
    // After writing what is described above, reset the connection (TCP RST, no TLS
    // close_notify). A stream then ends without its final empty chunk.
    bool abort_connection = false;
};

using RouteHandler = std::function<ServerResponse(const ReceivedRequest&)>;

struct HttpsServerOptions {
    bool plain_http = false;                  // no TLS: for http:// endpoints
    std::shared_ptr<const TestCa> ca;         // default: TestCa::shared()
    std::uint16_t port = 0;                   // 0: an ephemeral port (tests); fixed for the simulator
};

class HttpsServer {
public:
    static Result<std::unique_ptr<HttpsServer>> start(HttpsServerOptions options = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Adds or replaces the handler for this method and path (no query).
    // Stops accepting, cuts open connections and joins every thread, as the destructor
    // does. An owner whose members the handlers use calls it before those go away.
    void stop();
    void route(const std::string& method, const std::string& path, RouteHandler handler);

    std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:<port>" + path (or "http://..." in plain mode).
    std::string url(std::string_view path = "/") const;
    // The CA file a client must trust; empty in plain mode.
    std::string ca_file() const;

    // Every complete request received so far, in arrival order, including 404s.
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // TCP connections accepted (TLS handshakes attempted), whatever became of them.
    std::uint64_t accepted_connections() const { return m_accepted.load(); }

private:
    struct Connection;
    explicit HttpsServer(HttpsServerOptions options);
    Status listen();
    void accept_loop();
    void serve(Connection& conn);
    bool wait_unless_stopping(std::chrono::milliseconds d);  // false when stopping
    ServerResponse dispatch(const ReceivedRequest& request);

    HttpsServerOptions m_options;
    void* m_ssl_ctx = nullptr;  // SSL_CTX*, kept out of this header
    int m_listen_fd = -1;
    int m_wake_fd = -1;  // eventfd that interrupts the accept loop
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_accepted{0};

    mutable std::mutex m_mutex;  // routes, requests, connections
    std::condition_variable m_stop_cv;
    std::map<std::pair<std::string, std::string>, RouteHandler> m_routes;
    std::vector<ReceivedRequest> m_requests;
    std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace tolvane::test
