/*
 * Exercises HttpClient against a local HTTPS test server whose CA file is handed to the client as
 * an extra trust root. Each fixture test starts its own server and client in SetUp and registers
 * routes whose handlers build ServerResponse values: status, body, headers, delays, chunk
 * producers and connection aborts. It then sends HttpRequest values and checks both the client's
 * result and what the server recorded, namely its requests, request count and accepted
 * connections. DeadPort and ScopedEnv hold a refusing port and temporary environment variables for
 * the proxy test.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "community_server/https_server.h"
#include "community_server/test_ca.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::HttpsServerOptions;
using test::ReceivedRequest;
using test::ServerResponse;

// Setup errors are reported as a non-fatal failure and null is returned, so every caller checks
// the pointer before use.
std::unique_ptr<HttpsServer> start_server(HttpsServerOptions options = {}) {
    auto started = HttpsServer::start(std::move(options));
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(started).value() : nullptr;
}

// Tests below pass an empty path to get a client with no extra trust root beside the system store.
std::shared_ptr<HttpClient> make_client(std::string extra_ca_file) {
    auto created = HttpClient::create(HttpClientOptions{.extra_ca_file = std::move(extra_ca_file)});
    if (!created) ADD_FAILURE() << created.error();
    return created ? created.value() : nullptr;
}

// Only status and body are set; delays, headers, chunking and aborts keep the ServerResponse
// defaults.
ServerResponse text(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Only the URL is set, so method, body, headers, timeout, limit and callbacks keep their
// HttpRequest defaults, which the tests rely on to send a GET.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Sorting makes comparisons independent of header order on the wire; duplicates are kept, so a
// header sent twice shows up twice and fails an exact match.
std::vector<std::string> header_names(const ReceivedRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    std::sort(names.begin(), names.end());
    return names;
}

// A loopback port that nothing listens on while this is held: bound, never listening, so
// no other program can take it and every connection to it is refused.
class DeadPort {
public:
    // The address carries port 0, so bind picks a free ephemeral port and getsockname reads back
    // which one; any failing step throws before m_port is set.
    DeadPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        m_port = ntohs(addr.sin_port);
    }
    // Closing releases the port, and only then can another socket take it.
    ~DeadPort() { ::close(m_fd); }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

// Sets a variable, or removes it when value is null, for the life of the object, then restores the
// earlier value or its absence.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The pointer from getenv may not survive the setenv below, so the old value is copied
        // into a string first.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A fatal assertion in SetUp keeps the test body from running, so tests may use server and client
// without null checks.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = start_server();
        ASSERT_TRUE(server);
        client = make_client(server->ca_file());
        ASSERT_TRUE(client);
    }

    std::unique_ptr<HttpsServer> server;
    std::shared_ptr<HttpClient> client;
};

// A second server speaking plain HTTP shows the refusal happens before any connection, since its
// connection and request counts must stay zero. The URLs cover an upper-case scheme, file, ftp, a
// missing scheme and an empty string, each sent with GET and POST.
TEST_F(HttpClientTest, RefusesEveryOtherSchemeBeforeSending) {
    auto plain = start_server({.plain_http = true});
    ASSERT_TRUE(plain);
    plain->route("GET", "/x", [](const ReceivedRequest&) { return text(200, "plain"); });
    const std::string authority = "127.0.0.1:" + std::to_string(plain->port());

    const std::vector<std::string> urls = {plain->url("/x"), "HTTP://" + authority + "/x", "file:///etc/hostname",
                                           "ftp://" + authority + "/x", authority + "/x", ""};
    for (const std::string& url : urls) {
        for (const char* method : {"GET", "POST"}) {
            HttpRequest request = get(url);
            request.method = method;
            auto result = client->send(request);
            ASSERT_FALSE(result.ok()) << url;
            EXPECT_EQ(result.error().kind, HttpErrorKind::unsupported_scheme) << url << " " << result.error().detail;
        }
    }
    EXPECT_EQ(plain->accepted_connections(), 0u);
    EXPECT_EQ(plain->request_count(), 0u);
}

// The client must not follow 301 or 302: the caller gets the redirect response itself, and the
// server sees exactly one new request per send, aimed at /old.
TEST_F(HttpClientTest, RedirectReachesCallerUnchanged) {
    server->route("GET", "/new", [](const ReceivedRequest&) { return text(200, "followed"); });
    for (int status : {301, 302}) {
        // status is captured by value so each handler returns the status of its own pass; server
        // is reached through the fixture.
        server->route("GET", "/old", [&, status](const ReceivedRequest&) {
            ServerResponse r = text(status, "moved");
            r.headers = {{"Location", server->url("/new")}, {"X-Mixed-Case", "Kept"}};
            return r;
        });
        const std::size_t before = server->request_count();
        auto result = client->send(get(server->url("/old")));
        ASSERT_TRUE(result.ok()) << result.error().detail;
        EXPECT_EQ(result.response().status, status);
        EXPECT_EQ(result.response().body, "moved");
        EXPECT_EQ(result.response().header("location"), server->url("/new"));
        EXPECT_EQ(result.response().header("x-mixed-case"), "Kept");  // names lower-cased, values untouched
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/old");
    }
}

// The 300 ms limit must bound the whole exchange and not only idle time. /trickle sends a byte
// every 100 ms, so an idle timer alone would never fire. Requiring less than 4 s, against
// /silent's 5 s delay, shows the limit cut the exchange rather than the server finishing.
TEST_F(HttpClientTest, PerRequestTimeoutCoversTheWholeExchange) {
    // A silent server and one that keeps trickling bytes: both exceed the limit.
    server->route("GET", "/silent", [](const ReceivedRequest&) {
        ServerResponse r = text(200, "late");
        r.delay = 5s;
        return r;
    });
    server->route("GET", "/trickle", [](const ReceivedRequest&) {
        ServerResponse r;
        // Never returns nullopt, so this body has no end.
        r.next_chunk = [] { return std::optional<std::string>("."); };
        r.chunk_pause = 100ms;
        return r;
    });
    for (const char* path : {"/silent", "/trickle"}) {
        HttpRequest request = get(server->url(path));
        request.timeout = 300ms;
        const auto started = std::chrono::steady_clock::now();
        auto result = client->send(request);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().kind, HttpErrorKind::timeout) << path << " " << result.error().detail;
        EXPECT_LT(elapsed, 4s) << path;
    }
}

// Every proxy variable points at a refusing port and both no-proxy lists are cleared, so a client
// that honoured them would fail to connect. Success with exactly one server request shows the
// connection went direct.
TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored) {
    const DeadPort dead;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
    // Destroyed in reverse order at the end of the test, each restoring its own variable.
    ScopedEnv a("https_proxy", proxy.c_str()), b("HTTPS_PROXY", proxy.c_str()), c("ALL_PROXY", proxy.c_str()),
        d("all_proxy", proxy.c_str()), e("http_proxy", proxy.c_str()), f("no_proxy", nullptr), g("NO_PROXY", nullptr);
    server->route("GET", "/direct", [](const ReceivedRequest&) { return text(200, "direct"); });

    // A new client is created after the variables are set, so settings read at creation are
    // covered as well as those read per send.
    auto fresh = make_client(server->ca_file());
    ASSERT_TRUE(fresh);
    auto result = fresh->send(get(server->url("/direct")));
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result.response().body, "direct");
    EXPECT_EQ(server->request_count(), 1u);
}

// Names are compared as the whole sorted list, so any header the client adds beyond the expected
// ones fails the case.
TEST_F(HttpClientTest, SendsOnlyUserAgentAcceptAndCallerHeaders) {
    server->route("GET", "/h", [](const ReceivedRequest&) { return text(200, ""); });
    server->route("POST", "/h", [](const ReceivedRequest&) { return text(200, ""); });

    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> expected_names;
    };
    // Over 1 MiB: large enough that libcurl would otherwise add "Expect: 100-continue".
    const std::string big(2 * 1024 * 1024 + 3, 'j');
    // "empty post" still expects content-length, so a POST announces its length even when that
    // length is zero.
    const std::vector<Case> cases = {
        {"get", "GET", "", {}, {"accept", "host", "user-agent"}},
        {"post without type", "POST", "a=b&c=d", {}, {"accept", "content-length", "host", "user-agent"}},
        {"post json", "POST", big, {{"Content-Type", "application/json"}},
         {"accept", "content-length", "content-type", "host", "user-agent"}},
        {"empty post", "POST", "", {{"Content-Type", "application/json"}},
         {"accept", "content-length", "content-type", "host", "user-agent"}},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(server->url("/h"));
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto result = client->send(request);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().detail;
        const ReceivedRequest seen = server->requests().back();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(header_names(seen), c.expected_names) << c.name;
        EXPECT_EQ(seen.header("user-agent"), "TolvaneRPTH/0.1") << c.name;
        EXPECT_EQ(seen.header("accept"), "*/*") << c.name;
        if (!c.headers.empty()) {
            EXPECT_EQ(seen.header("content-type"), "application/json") << c.name;
        }
        // Checks the size first for a short message, then the full content, without printing a 2
        // MiB string on failure.
        EXPECT_EQ(seen.body.size(), c.method == "POST" ? c.body.size() : 0u) << c.name;
        EXPECT_TRUE(seen.body == (c.method == "POST" ? c.body : "")) << c.name;
    }

    // A header value containing CR LF must make send fail, and the unchanged request count shows
    // nothing reached the server.
    HttpRequest injected = get(server->url("/h"));
    injected.headers = {{"X-Test", "a\r\nX-Injected: 1"}};
    const std::size_t before = server->request_count();
    EXPECT_FALSE(client->send(injected).ok());
    EXPECT_EQ(server->request_count(), before);
}

// With on_body set, the body goes to the callback and response().body stays empty. /stream sends
// no length, so on_headers gets nullopt and records "unknown", while /fixed declares 5000. The
// count check makes sure on_headers runs once, before any body call.
TEST_F(HttpClientTest, StreamsBodyInChunksAfterHeaders) {
    server->route("GET", "/stream", [](const ReceivedRequest&) {
        auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "beta", "gamma"});
        ServerResponse r;
        r.next_chunk = [pieces, i = std::size_t{0}]() mutable -> std::optional<std::string> {
            if (i == pieces->size()) return std::nullopt;
            return (*pieces)[i++];
        };
        r.chunk_pause = 150ms;
        return r;
    });
    server->route("GET", "/fixed", [](const ReceivedRequest&) { return text(200, std::string(5000, 'f')); });

    std::vector<std::string> events;
    std::string streamed;
    HttpRequest request = get(server->url("/stream"));
    // Returning true lets the transfer continue; the abort test uses false to stop it.
    request.on_headers = [&](int status, std::optional<std::uint64_t> length) {
        events.push_back("headers " + std::to_string(status) + (length ? " " + std::to_string(*length) : " unknown"));
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        events.push_back("body");
        streamed += chunk;
        return true;
    };
    auto result = client->send(request);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result.response().status, 200);
    EXPECT_TRUE(result.response().body.empty());
    EXPECT_EQ(streamed, "alphabetagamma");
    ASSERT_GE(events.size(), 3u);  // headers, then the pieces as they came
    EXPECT_EQ(events.front(), "headers 200 unknown");
    EXPECT_EQ(std::count(events.begin(), events.end(), "headers 200 unknown"), 1);

    events.clear();
    streamed.clear();
    // The same request, callbacks included, is sent again with only the URL changed.
    request.url = server->url("/fixed");
    ASSERT_TRUE(client->send(request).ok());
    EXPECT_EQ(events.front(), "headers 200 5000");
    EXPECT_EQ(streamed.size(), 5000u);
}

// Each case stops the endless /endless body from a callback: the body callback returns false on
// its second call, the header callback returns false so the body callback never runs, or the body
// callback throws. Each must give an aborted error after exactly the expected number of body
// calls, and the exception must not escape send. A following /ok send checks that the same client
// still works.
TEST_F(HttpClientTest, CallbacksCanAbortAndTheClientStaysUsable) {
    server->route("GET", "/endless", [](const ReceivedRequest&) {
        ServerResponse r;
        r.next_chunk = [] { return std::optional<std::string>(std::string(1000, 'e')); };
        r.chunk_pause = 20ms;
        return r;
    });
    server->route("GET", "/ok", [](const ReceivedRequest&) { return text(200, "fine"); });

    struct Case {
        const char* name;
        std::function<bool(int, std::optional<std::uint64_t>)> on_headers;
        std::function<bool(std::string_view)> on_body;
        int expected_body_calls;
    };
    int body_calls = 0;
    const std::vector<Case> cases = {
        {"body says stop", nullptr, [&](std::string_view) { return ++body_calls < 2; }, 2},
        {"headers say stop", [](int, std::optional<std::uint64_t>) { return false; },
         [&](std::string_view) { return ++body_calls > 0; }, 0},
        {"body throws", nullptr,
         [&](std::string_view) -> bool {
             ++body_calls;
             throw std::runtime_error("disk full");
         },
         1},
    };
    for (const auto& c : cases) {
        body_calls = 0;
        HttpRequest request = get(server->url("/endless"));
        // If an abort were ignored, the 5 s limit would end the transfer with a timeout error,
        // which the kind check would catch.
        request.timeout = 5s;
        request.on_headers = c.on_headers;
        request.on_body = c.on_body;
        auto result = client->send(request);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, HttpErrorKind::aborted) << c.name << " " << result.error().detail;
        EXPECT_EQ(body_calls, c.expected_body_calls) << c.name;

        auto after = client->send(get(server->url("/ok")));
        ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().detail;
        EXPECT_EQ(after.response().body, "fine");
    }
}

// max_body 4096 accepts exactly 4096 bytes. 4097 declared bytes, or an endless stream, must give
// aborted, and the next 4096-byte send on the same client must still succeed. With on_body set the
// limit is not applied and all 4097 bytes arrive.
TEST_F(HttpClientTest, CollectedBodiesStopAtTheirLimit) {
    server->route("GET", "/exact", [](const ReceivedRequest&) { return text(200, std::string(4096, 'x')); });
    server->route("GET", "/declared", [](const ReceivedRequest&) { return text(200, std::string(4097, 'x')); });
    server->route("GET", "/endless", [](const ReceivedRequest&) {
        ServerResponse r;
        r.next_chunk = [] { return std::optional<std::string>(std::string(1000, 'e')); };
        r.chunk_pause = 10ms;
        return r;
    });

    HttpRequest request = get(server->url("/exact"));
    // The request object is reused below, so max_body and the timeout carry over to every later
    // send.
    request.max_body = 4096;
    request.timeout = 5s;
    auto exact = client->send(request);
    ASSERT_TRUE(exact.ok()) << exact.error().detail;
    EXPECT_EQ(exact.response().body.size(), 4096u);

    // One byte too many, whether announced up front or streamed without end.
    for (const char* path : {"/declared", "/endless"}) {
        request.url = server->url(path);
        auto over = client->send(request);
        ASSERT_FALSE(over.ok()) << path;
        EXPECT_EQ(over.error().kind, HttpErrorKind::aborted) << path << " " << over.error().detail;
        request.url = server->url("/exact");
        EXPECT_TRUE(client->send(request).ok()) << "after " << path;
    }

    // A streaming caller keeps its own checks; the limit is not applied to it.
    std::size_t streamed = 0;
    request.url = server->url("/declared");
    request.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
    };
    ASSERT_TRUE(client->send(request).ok());
    EXPECT_EQ(streamed, 4097u);
}

// Each pair of threads runs one after the other, since each is joined before the next starts. Ten
// such sends must share one connection. Then two threads sending ten times each at once may open
// at most one more connection, and the client's count must match the server's.
TEST_F(HttpClientTest, ConnectionIsReusedAcrossThreads) {
    server->route("GET", "/n", [](const ReceivedRequest&) { return text(200, "n"); });
    std::atomic<int> ok{0};
    auto one = [&] {
        auto r = client->send(get(server->url("/n")));
        if (r.ok() && r.response().body == "n") ++ok;
    };
    for (int i = 0; i < 5; ++i) {
        std::thread(one).join();
        std::thread(one).join();
    }
    EXPECT_EQ(ok, 10);
    EXPECT_EQ(server->accepted_connections(), 1u);
    EXPECT_EQ(client->connections_opened(), 1u);

    // Two threads at once need at most one more connection, and nothing breaks.
    std::thread a([&] { for (int i = 0; i < 10; ++i) one(); });
    std::thread b([&] { for (int i = 0; i < 10; ++i) one(); });
    a.join();
    b.join();
    EXPECT_EQ(ok, 30);
    EXPECT_LE(server->accepted_connections(), 2u);
    EXPECT_EQ(client->connections_opened(), server->accepted_connections());
}

// There are two trust failures: a client with no extra CA against the fixture server, and the
// fixture client against a server whose certificate comes from another CA. Both must be network
// errors with no request recorded by the server, so the handshake failed before any HTTP was sent.
TEST_F(HttpClientTest, UntrustedCertificateIsANetworkFailure) {
    server->route("GET", "/t", [](const ReceivedRequest&) { return text(200, "secret"); });
    auto other_ca = test::TestCa::create();
    ASSERT_TRUE(other_ca) << other_ca.error();
    auto foreign = start_server({.ca = *other_ca});
    ASSERT_TRUE(foreign);
    foreign->route("GET", "/t", [](const ReceivedRequest&) { return text(200, "secret"); });

    auto system_only = make_client("");
    ASSERT_TRUE(system_only);
    struct Case {
        const char* name;
        HttpClient& client;
        HttpsServer& server;
    };
    // Case holds references; the clients and servers are locals or fixture members, so they
    // outlive the loop.
    for (const Case& c : {Case{"system store only", *system_only, *server}, Case{"other CA", *client, *foreign}}) {
        auto result = c.client.send(get(c.server.url("/t")));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, HttpErrorKind::network) << c.name;
        EXPECT_EQ(c.server.request_count(), 0u) << c.name;
    }
}

// Truncation must be an error, not a short success. /short declares 100 bytes but sends 7, /reset
// drops the connection without any response, and /cut-stream sends two pieces then aborts instead
// of ending the body.
TEST_F(HttpClientTest, BrokenAnswersFailInsteadOfLookingComplete) {
    server->route("GET", "/short", [](const ReceivedRequest&) {
        ServerResponse r = text(200, "partial");
        r.declared_length = 100;
        return r;
    });
    server->route("GET", "/reset", [](const ReceivedRequest&) {
        ServerResponse r;
        r.status = 0;
        r.abort_connection = true;
        return r;
    });
    server->route("GET", "/cut-stream", [](const ReceivedRequest&) {
        ServerResponse r;
        // n++ == 2 yields "piece" for n = 0 and 1 and ends at n = 2, so two pieces go out before
        // the abort.
        r.next_chunk = [n = 0]() mutable -> std::optional<std::string> {
            if (n++ == 2) return std::nullopt;
            return std::string("piece");
        };
        r.abort_connection = true;
        return r;
    });
    for (const char* path : {"/short", "/reset", "/cut-stream"}) {
        HttpRequest request = get(server->url(path));
        request.timeout = 5s;
        auto result = client->send(request);
        ASSERT_FALSE(result.ok()) << path << " answered " << result.response().body;
        EXPECT_EQ(result.error().kind, HttpErrorKind::network) << path << " " << result.error().detail;
    }
}

// The server sends more than its declared 4 bytes, and the surplus reads as a complete second
// response. The client must return only "four" and must not take those leftover bytes as the
// answer to /real.
TEST_F(HttpClientTest, ExcessBytesDoNotLeakIntoTheNextAnswer) {
    server->route("GET", "/long", [](const ReceivedRequest&) {
        ServerResponse r = text(200, "fourHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
        r.declared_length = 4;
        return r;
    });
    server->route("GET", "/real", [](const ReceivedRequest&) { return text(200, "real"); });
    auto first = client->send(get(server->url("/long")));
    ASSERT_TRUE(first.ok()) << first.error().detail;
    EXPECT_EQ(first.response().body, "four");
    auto second = client->send(get(server->url("/real")));
    ASSERT_TRUE(second.ok()) << second.error().detail;
    EXPECT_EQ(second.response().body, "real");
}

// Both a path that does not exist and a file that is not a certificate must make create fail.
TEST(HttpClientCreate, RejectsAnExtraCaFileItCannotUse) {
    const std::string not_pem = ::testing::TempDir() + "/tolvane-not-a-ca.txt";
    std::ofstream(not_pem) << "hello";
    for (const std::string& path : {std::string("/nonexistent/ca.pem"), not_pem}) {
        auto created = HttpClient::create(HttpClientOptions{.extra_ca_file = path});
        ASSERT_FALSE(created.ok()) << path;
        EXPECT_NE(created.error().find("start Windows HTTPS client"), std::string::npos) << created.error();
    }
    std::remove(not_pem.c_str());
}

}  // namespace
}  // namespace tolvane
