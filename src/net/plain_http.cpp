/*
 * Performs each plain-HTTP GET on its own libcurl handle. Global libcurl set-up runs once per
 * process, the options are applied with only the first failure kept, and the body is collected
 * into a Sink whose cap the write callback enforces. The status code is read only after a transfer
 * that succeeded.
 */
#include "net/plain_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tolvane {

namespace {

// Collected body and its cap; too_big lets the caller tell the cap from other reasons the transfer
// stopped.
struct Sink {
    std::string body;
    std::size_t max_body;
    bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Returning fewer bytes than offered makes libcurl stop the transfer. Example: max_body 10, 8
    // bytes held, a 4-byte chunk gives 12 > 10, so it aborts.
    if (sink->body.size() + n > sink->max_body) {
        sink->too_big = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

Result<PlainHttpAnswer> plain_http_get(const std::string& host, std::uint16_t port, const std::string& path,
                                       std::chrono::milliseconds limit, std::size_t max_body) {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // A failed set-up is remembered, so every later call fails with the same text.
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return fail(std::string("setup: ") + curl_easy_strerror(init));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return fail("setup: curl_easy_init");
    const std::string url = "http://" + host + ":" + std::to_string(port) + path;
    Sink sink{{}, max_body};
    CURLcode c = CURLE_OK;
    // Keeps the first failing setopt code, so one check after all the options covers them.
    auto set = [&c](CURLcode r) {
        if (c == CURLE_OK) c = r;
    };
    CURL* e = h.get();
    set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    // Empty proxy and "no proxy for anything": environment proxy variables are ignored.
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(limit.count())));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body)));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));
    if (c != CURLE_OK) return fail(std::string("setup: ") + curl_easy_strerror(c));

    c = curl_easy_perform(e);
    // Checked first because the aborted transfer also leaves a libcurl error code.
    if (sink.too_big) return fail("body too large");
    if (c != CURLE_OK) return fail(curl_easy_strerror(c));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return PlainHttpAnswer{int(status), std::move(sink.body)};
}

}  // namespace tolvane
