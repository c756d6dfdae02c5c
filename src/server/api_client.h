#pragma once
// The community server's launcher API: where the server is, how one call travels and how
// every failure becomes one Thai message plus the flag that ends the session, signed
// actions (challenge, then a proof signed by the device key), and the player count.
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "server/discord_authorization.h"
#include "server/url.h"

namespace tolvane {

class HttpClient;
class DeviceKey;

struct ApiError {
    std::string message;        // Thai, shown to the player unchanged
    bool ends_session = false;  // the server refused this session or device
};

// A parsed JSON answer or an ApiError.
class [[nodiscard]] ApiResult {
public:
    ApiResult(Json value) : m_ok(true), m_value(std::move(value)) {}
    ApiResult(ApiError error) : m_ok(false), m_error(std::move(error)) {}
    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    Json& value() { return m_value; }
    const Json& value() const { return m_value; }
    const ApiError& error() const { return m_error; }

private:
    bool m_ok;
    Json m_value;
    ApiError m_error;
};

struct Population {
    std::uint32_t online = 0;
    std::uint32_t capacity = 0;
    Json to_json() const { return Json{{"online", online}, {"capacity", capacity}}; }
};

// The api_origin build setting as a URL: https, a host, an optional port, nothing else.
Result<Url> parse_api_origin(std::string_view setting);

// POSTs `body` as compact JSON to origin + "/api/launcher/" + operation. `timeout` bounds
// the whole request.
ApiResult call_launcher_api(HttpClient& http, const Url& origin, std::string_view operation, const Json& body,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One authenticated action: "challenge" for a fresh nonce, then "prove" with the action and
// its signature. `authorization` is given only with "activatesdk". `exchange_limit`, when
// set, bounds both requests together (the second gets what the first left over).
ApiResult signed_action(HttpClient& http, const Url& origin, std::string_view token, const DeviceKey& key,
                        std::string_view action,
                        const std::optional<DiscordAuthorization>& authorization = std::nullopt,
                        std::optional<std::chrono::milliseconds> exchange_limit = std::nullopt);

// Lets a caller that stops waiting for a signed exchange be sure the device key is not
// used for that exchange afterwards: the key storage allows one signer at a time, and the
// caller's lock no longer covers an exchange it has abandoned.
class SigningGate {
public:
    // Runs `sign` unless the gate is closed; false when it did not run.
    template <class F>
    bool run(F&& sign) {
        std::lock_guard l(m_mutex);
        if (m_closed) return false;
        sign();
        return true;
    }
    // Once this returns, no signing through the gate runs or will start.
    void close() {
        std::lock_guard l(m_mutex);
        m_closed = true;
    }

private:
    std::mutex m_mutex;
    bool m_closed = false;
};

// One deadline for the whole exchange, shared with a caller that waits until the same
// instant; the proof is signed only before the deadline and while the gate is open.
struct ExchangeBound {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<SigningGate> gate;  // may be null
};

ApiResult signed_action(HttpClient& http, const Url& origin, std::string_view token, const DeviceKey& key,
                        std::string_view action, const ExchangeBound& bound);

// GET origin + "/api/server/status" read as {"online", "capacity"}.
Result<Population> fetch_population(HttpClient& http, std::string_view api_origin_setting);

}  // namespace tolvane
