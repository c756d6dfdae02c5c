/*
 * Wraps libcurl as the program's HttpClient, allowing only HTTPS GET and POST.
 * `HttpClient::create` initializes libcurl once, optionally joins an extra CA file to the system
 * bundle in memory, and builds a `CurlHttpClient` whose share object lets every handle reuse DNS
 * results and TLS sessions. Each `send` checks the URL and headers, takes an easy handle from a
 * mutex-guarded pool (or makes one), sets the per-request options and runs the transfer. During
 * the transfer a `Transfer` record collects headers and routes body bytes either to the caller's
 * callbacks or into a buffer capped by `max_body`. Afterwards the per-request pointers are
 * cleared, the handle goes back to the pool, and the outcome is mapped to an `HttpError` kind or a
 * response.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include "base/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace tolvane {
namespace {

// Where Debian keeps the system trust store; the Windows build uses the OS store instead.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Idle handles kept for reuse. Each keeps its own live connections, so this bounds the
// idle connections per host as well.
constexpr std::size_t kMaxIdleHandles = 8;


// ASCII-only lowering, used for header names so they are stored in one spelling.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Leading side strips only spaces and tabs; trailing side also strips CR and LF, because libcurl
// passes header lines with their line ending. Example: " gzip \r\n" becomes "gzip".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would stop
// at the NUL. Any of these bytes in a caller's header could start a new header line.
bool has_control_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Empty optional when the file cannot be opened or a read fails; an empty file gives an empty
// string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The code from the single `curl_global_init` call is kept, so every later call reports the same
// failure.
Status global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK) return fail(std::string("curl_global_init: ") + curl_easy_strerror(code));
    return {};
}

// Scheme check done here rather than left to libcurl so that nothing at all (not even a
// name lookup) happens for a refused address.
enum class UrlCheck { https, other_scheme, malformed };

// A URL the parser accepts is judged by its scheme, case-insensitively. For an unparsable URL the
// text before the first colon decides: "https" means a broken HTTPS address (reported as
// malformed), anything else, including no colon at all, counts as another scheme.
UrlCheck check_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return UrlCheck::malformed;
    UrlCheck result = UrlCheck::malformed;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            result = equals_ignore_case(scheme, "https") ? UrlCheck::https : UrlCheck::other_scheme;
        }
        curl_free(scheme);
    } else {
        auto colon = url.find(':');
        bool https_prefix = colon != std::string::npos && equals_ignore_case(std::string_view(url).substr(0, colon), "https");
        result = https_prefix ? UrlCheck::malformed : UrlCheck::other_scheme;
    }
    curl_url_cleanup(u);
    return result;
}

// Heap-allocated so `error`, which libcurl writes into through CURLOPT_ERRORBUFFER, keeps its
// address while the handle sits in the pool.
struct Easy {
    CURL* handle = nullptr;
    std::array<char, CURL_ERROR_SIZE> error{};
};

// State of one transfer, handed to the libcurl callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse response;
    // Set at the blank line that ends the final header block; header lines after it are trailers.
    bool headers_done = false;
    bool aborted = false;
    std::string abort_detail;

    void abort(std::string detail) {
        aborted = true;
        abort_detail = std::move(detail);
    }
};

// Returning anything but `n` makes libcurl stop the transfer; `abort` records why, so
// `send_checked` reports `aborted` with that reason. Exceptions are caught because they must not
// unwind through libcurl.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->headers_done) return n;  // trailers of a chunked body
    std::string_view line(data, n);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: a 1xx block that came before is dropped.
            t->response.headers.clear();
            return n;
        }
        // A blank line ends a header block. A 1xx status (for example 100) means another block
        // follows, so nothing is finalized yet.
        if (trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) return n;  // the real answer follows
            t->response.status = static_cast<int>(status);
            t->headers_done = true;
            curl_off_t length = -1;
            curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            std::optional<std::uint64_t> declared;
            // libcurl gives -1 when no length was declared; that becomes an empty optional.
            if (length >= 0) declared = static_cast<std::uint64_t>(length);
            if (t->request->on_headers && !t->request->on_headers(t->response.status, declared)) {
                t->abort("stopped by the headers callback");
                return 0;
            }
            // Only buffered bodies are limited here. Example: `max_body` 1000 and a declared
            // length of 5000 stops the transfer before any body byte arrives.
            if (!t->request->on_body && declared && *declared > t->request->max_body) {
                t->abort("declared body larger than " + std::to_string(t->request->max_body) + " bytes");
                return 0;
            }
            return n;
        }
        // A line starting with a space or tab continues the previous header; it is joined with one
        // space. `line` is non-empty here because its trimmed form was not.
        if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
            auto& value = t->response.headers.back().second;
            value += ' ';
            value += trim(line);
            return n;
        }
        auto colon = line.find(':');
        // Lines without a colon are ignored rather than failing the response.
        if (colon == std::string_view::npos) return n;
        t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        return n;
    } catch (const std::exception& e) {
        t->abort(std::string("headers callback failed: ") + e.what());
    } catch (...) {
        t->abort("headers callback failed");
    }
    return 0;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (t->request->on_body) {
            if (!t->request->on_body(std::string_view(data, n))) {
                t->abort("stopped by the body callback");
                return 0;
            }
        } else {
            // Checked before the bytes are stored: a peer cannot make us hold more than
            // the caller's limit, whatever it declared.
            if (n > t->request->max_body - t->response.body.size()) {
                t->abort("body larger than " + std::to_string(t->request->max_body) + " bytes");
                return 0;
            }
            t->response.body.append(data, n);
        }
        return n;
    } catch (const std::exception& e) {
        t->abort(std::string("body callback failed: ") + e.what());
    } catch (...) {
        t->abort("body callback failed");
    }
    return 0;
}

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient(HttpClientOptions options, std::string ca_bundle)
        : m_options(std::move(options)), m_ca_bundle(std::move(ca_bundle)) {}

    // Idle handles go before the share object because each was attached to it.
    ~CurlHttpClient() override {
        for (Easy* e : m_idle) destroy(e);
        if (m_share) curl_share_cleanup(m_share);
    }

    // Lock callbacks and user data are set before the shared data kinds. The first failing option
    // code is kept and the later calls are skipped.
    Status init_share() {
        m_share = curl_share_init();
        if (!m_share) return fail("curl_share_init failed");
        // DNS and TLS sessions are shared between every handle. The connection cache is
        // not: libcurl does not support one shared cache used by concurrent threads, so
        // live connections stay with their handle and handles are pooled instead.
        CURLSHcode c = CURLSHE_OK;
        if (c == CURLSHE_OK) c = curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock_cb);
        if (c == CURLSHE_OK) c = curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock_cb);
        if (c == CURLSHE_OK) c = curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        if (c == CURLSHE_OK) c = curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        if (c == CURLSHE_OK) c = curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (c != CURLSHE_OK) return fail(std::string("curl_share_setopt: ") + curl_share_strerror(c));
        // One handle is made now so that a libcurl that rejects an option fails start-up,
        // not the first request.
        Easy* first = nullptr;
        if (auto s = make_easy(first); !s) return s;
        release(first);
        return {};
    }

    // No exception leaves `send`; any becomes a network error with its text.
    HttpResult send(const HttpRequest& request) override {
        try {
            return send_checked(request);
        } catch (const std::exception& e) {
            return HttpError{HttpErrorKind::network, std::string("internal failure: ") + e.what()};
        } catch (...) {
            return HttpError{HttpErrorKind::network, "internal failure"};
        }
    }

    std::uint64_t connections_opened() const override { return m_connections.load(); }

private:
    // Order: URL check, method check, header list, handle from the pool, options, transfer,
    // cleanup, then mapping of the result.
    HttpResult send_checked(const HttpRequest& request) {
        switch (check_url(request.url)) {
            case UrlCheck::https: break;
            case UrlCheck::other_scheme: return HttpError{HttpErrorKind::unsupported_scheme, "only https is allowed"};
            case UrlCheck::malformed: return HttpError{HttpErrorKind::network, "malformed URL"};
        }
        // Any method other than GET or POST is refused before a handle is taken.
        const bool post = request.method == "POST";
        if (!post && request.method != "GET")
            return HttpError{HttpErrorKind::network, "unsupported method " + request.method};

        // Headers: the caller's as given; libcurl's own Expect and the form content type
        // it would put on a POST are removed so the server sees only what was asked for.
        curl_slist* headers = nullptr;
        bool content_type_given = false;
        auto add = [&headers](const std::string& line) {
            curl_slist* next = curl_slist_append(headers, line.c_str());
            if (!next) return false;
            headers = next;
            return true;
        };
        bool built = true;
        for (const auto& [name, value] : request.headers) {
            // Empty names, names with a colon, and CR, LF or NUL in a name or value are refused,
            // and the partly built list is freed.
            if (name.empty() || name.find(':') != std::string::npos || has_control_break(name) ||
                has_control_break(value)) {
                curl_slist_free_all(headers);
                return HttpError{HttpErrorKind::network, "invalid header " + name};
            }
            if (equals_ignore_case(name, "content-type")) content_type_given = true;
            // "Name;" is libcurl's spelling for a header sent with an empty value.
            built = built && add(value.empty() ? name + ";" : name + ": " + value);
        }
        // A header with nothing after the colon tells libcurl to send no such header.
        built = built && add("Expect:");
        if (post && !content_type_given) built = built && add("Content-Type:");
        if (!built) {
            curl_slist_free_all(headers);
            return HttpError{HttpErrorKind::network, "out of memory"};
        }

        Easy* easy = nullptr;
        if (auto s = acquire(easy); !s) {
            curl_slist_free_all(headers);
            return HttpError{HttpErrorKind::network, s.error()};
        }
        CURL* h = easy->handle;
        Transfer transfer;
        transfer.handle = h;
        transfer.request = &request;
        // Cleared so text left in the pooled handle's buffer by an earlier request is not reported
        // for this one.
        easy->error[0] = '\0';

        // The count is passed as milliseconds and raised to at least 1, because 0 tells libcurl
        // never to time out. Example: a count of 0 or below becomes 1.
        const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
        CURLcode c = CURLE_OK;
        auto set = [&c](CURLcode r) {
            if (c == CURLE_OK) c = r;
        };
        set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
        // CURLOPT_POSTFIELDS does not copy the body; `request` outlives `curl_easy_perform`, so
        // the pointer stays valid.
        if (post) {
            set(curl_easy_setopt(h, CURLOPT_POST, 1L));
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
        } else {
            set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
        }
        set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
        set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
        set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
        set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
        // The transfer runs only if every option was accepted; otherwise `c` holds the first
        // rejection.
        if (c == CURLE_OK) c = curl_easy_perform(h);

        // Counts connections this transfer opened; a reused connection adds nothing.
        long connects = 0;
        if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
            m_connections.fetch_add(static_cast<std::uint64_t>(connects));
        // The handle's error buffer is more specific than the generic text for the code, so it
        // wins when set.
        std::string detail = easy->error[0] ? std::string(easy->error.data()) : std::string(curl_easy_strerror(c));

        // Nothing of this request may outlive it inside the pooled handle.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        // These options point at the header list, the request body and the stack `Transfer`, all
        // of which die when this call returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        curl_slist_free_all(headers);
        release(easy);

        // Checked first: a callback returning 0 makes libcurl report a write error, which would
        // otherwise come back as a plain network failure.
        if (transfer.aborted) return HttpError{HttpErrorKind::aborted, transfer.abort_detail};
        if (c == CURLE_OPERATION_TIMEDOUT) return HttpError{HttpErrorKind::timeout, detail};
        if (c == CURLE_UNSUPPORTED_PROTOCOL) return HttpError{HttpErrorKind::unsupported_scheme, detail};
        if (c != CURLE_OK) return HttpError{HttpErrorKind::network, detail};
        // For example, a connection that closed before the blank line ending the headers.
        if (!transfer.headers_done) return HttpError{HttpErrorKind::network, "no response headers"};
        return std::move(transfer.response);
    }

    // Options that never change between requests.
    Status make_easy(Easy*& out) {
        // On any failure the new handle is destroyed and `out` is left unchanged.
        auto easy = std::make_unique<Easy>();
        easy->handle = curl_easy_init();
        if (!easy->handle) return fail("curl_easy_init failed");
        CURL* h = easy->handle;
        CURLcode c = CURLE_OK;
        auto set = [&c](CURLcode r) {
            if (c == CURLE_OK) c = r;
        };
        set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy->error.data()));
        set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
        // Mod files run to gigabytes; the 16 KiB default buffer costs a third of the throughput.
        set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L));
        set(curl_easy_setopt(h, CURLOPT_SHARE, m_share));
        set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
        set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
        set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
        // An empty proxy also overrides the proxy environment variables.
        set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
        set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
        set(curl_easy_setopt(h, CURLOPT_USERAGENT, m_options.user_agent.c_str()));
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        if (!m_ca_bundle.empty()) {
            curl_blob blob{m_ca_bundle.data(), m_ca_bundle.size(), CURL_BLOB_NOCOPY};
            set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
        }
        set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
        set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes));
        if (c != CURLE_OK) {
            std::string text = std::string("curl_easy_setopt: ") + curl_easy_strerror(c);
            destroy(easy.release());
            return fail(std::move(text));
        }
        out = easy.release();
        return {};
    }

    // When the pool is empty the new handle is made outside the lock, so other sends are not held
    // up.
    Status acquire(Easy*& out) {
        {
            std::lock_guard lock(m_pool_mutex);
            if (!m_idle.empty()) {
                // Most recently used first: it is the one most likely to hold a live connection.
                out = m_idle.back();
                m_idle.pop_back();
                return {};
            }
        }
        return make_easy(out);
    }

    void release(Easy* easy) {
        {
            std::lock_guard lock(m_pool_mutex);
            // Handles beyond the limit are destroyed outside the lock.
            if (m_idle.size() < kMaxIdleHandles) {
                m_idle.push_back(easy);
                return;
            }
        }
        destroy(easy);
    }

    static void destroy(Easy* easy) {
        if (easy->handle) curl_easy_cleanup(easy->handle);
        delete easy;
    }

    // One mutex per libcurl data kind; shared and exclusive access both take it, since the access
    // argument is ignored.
    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlHttpClient*>(user)->m_share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlHttpClient*>(user)->m_share_locks[static_cast<std::size_t>(data)].unlock();
    }

    HttpClientOptions m_options;
    std::string m_ca_bundle;  // handed to libcurl without a copy: lives as long as the handles
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks;
    std::mutex m_pool_mutex;
    std::vector<Easy*> m_idle;
    // Atomic because sends on different threads add to it while `connections_opened` reads it.
    std::atomic<std::uint64_t> m_connections{0};
};

}  // namespace

// Linear scan in arrival order; with a repeated header the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (equals_ignore_case(name, lower_name)) return value;
    return std::nullopt;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    try {
        const std::string prefix = "start Windows HTTPS client: ";
        if (auto s = global_init(); !s) return fail(prefix + s.error());

        // libcurl takes a single CA file, so the extra CA is appended to the system bundle
        // in memory. Without an extra CA libcurl's own default store is used untouched.
        std::string bundle;
        if (!options.extra_ca_file.empty()) {
            // The extra file must hold at least one PEM certificate marker, or creation fails.
            auto extra = read_file(options.extra_ca_file);
            if (!extra) return fail(prefix + "cannot read CA file " + options.extra_ca_file);
            if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                return fail(prefix + "no PEM certificate in " + options.extra_ca_file);
            // An unreadable system bundle is skipped, leaving only the extra CA in the bundle.
            if (auto system = read_file(kSystemCaBundle)) bundle = std::move(*system);
            // Ensures the appended PEM starts on its own line.
            if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
            bundle += *extra;
        }

        auto client = std::make_shared<CurlHttpClient>(std::move(options), std::move(bundle));
        // A failed share setup drops the client, freeing whatever it had made.
        if (auto s = client->init_share(); !s) return fail(prefix + s.error());
        return std::shared_ptr<HttpClient>(std::move(client));
    } catch (const std::exception& e) {
        return fail(std::string("start Windows HTTPS client: ") + e.what());
    }
}

}  // namespace tolvane
