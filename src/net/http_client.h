#pragma once
// The one HTTP client of the process: HTTPS only, no proxy, no redirects followed,
// 10 s per whole request unless the request sets its own limit, fixed User-Agent,
// streamed bodies, connections shared across threads. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/settings.h"

namespace tolvane {

// Enough for any API answer; a caller that expects more sets its own bound.
inline constexpr std::size_t k_default_max_body = 64 * 1024;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // added as given
    std::string body;                                          // sent when method is POST
    std::chrono::milliseconds timeout{10'000};                 // whole request
    // Streaming: when set, body bytes are handed here as they arrive instead of being
    // collected; returning false aborts the transfer (the request then fails with
    // HttpErrorKind::aborted). Called after on_headers.
    std::function<bool(std::string_view chunk)> on_body;
    // Collected bodies only (no on_body): a body, or a declared Content-Length, above
    // this many bytes aborts the transfer (HttpErrorKind::aborted) before it is stored.
    std::size_t max_body = k_default_max_body;
    // Called once the status line and headers are in; returning false aborts.
    std::function<bool(int status, std::optional<std::uint64_t> content_length)> on_headers;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;  // empty when on_body was used
    // First value of the named header; the name is matched ignoring ASCII case.
    std::optional<std::string> header(std::string_view lower_name) const;
};

enum class HttpErrorKind {
    unsupported_scheme,  // refused before anything was sent
    timeout,
    network,             // resolve, connect, TLS, reset, ...
    aborted,             // a callback asked to stop
};

struct HttpError {
    HttpErrorKind kind;
    std::string detail;  // libcurl's text, for diagnostics only; never shown to players
};

class HttpResult {
public:
    HttpResult(HttpResponse r) : m_ok(true), m_response(std::move(r)) {}
    HttpResult(HttpError e) : m_ok(false), m_error(std::move(e)) {}
    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    HttpResponse& response() { return m_response; }
    const HttpResponse& response() const { return m_response; }
    const HttpError& error() const { return m_error; }

private:
    bool m_ok;
    HttpResponse m_response;
    HttpError m_error{HttpErrorKind::network, {}};
};

struct HttpClientOptions {
    std::string user_agent = k_user_agent;
    std::string extra_ca_file;  // dev builds and tests only: one more trusted CA (PEM)
};

class HttpClient {
public:
    // Fails with the start-up text when libcurl or its share handle cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
    virtual ~HttpClient() = default;
    virtual HttpResult send(const HttpRequest& request) = 0;
    // Number of TLS handshakes / new connections made so far (for benchmarks).
    virtual std::uint64_t connections_opened() const = 0;
};

}  // namespace tolvane
