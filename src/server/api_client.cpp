/*
 * Turns the api_origin setting into a bare https origin, sends JSON POSTs to the launcher API and
 * maps every failure to one Thai message plus an ends_session flag. call_launcher_api is the
 * single transport: it resolves the operation path against the origin, caps the answer size and
 * the time, and parses the answer as JSON before it looks at the status. signed_exchange chains
 * two such calls, challenge then prove, with a device-key signature between them. Both calls share
 * one optional deadline. fetch_population does its own GET with a smaller body cap and reads two
 * unsigned 32-bit numbers.
 */
#include "server/api_client.h"

#include <limits>

#include "net/http_client.h"
#include "server/device_key.h"

namespace tolvane {

namespace {

// Player-facing texts, returned unchanged through ApiError or Result; each constant's name says
// the situation it is used for.
constexpr const char* k_no_server = "Launcher ยังไม่ได้ตั้งค่าเซิร์ฟเวอร์";
constexpr const char* k_bad_https_setting = "ค่าการเชื่อมต่อ HTTPS ของ Launcher ไม่ถูกต้อง";
constexpr const char* k_bad_api_url = "ที่อยู่เซิร์ฟเวอร์ไม่ถูกต้อง";
constexpr const char* k_unreachable = "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้";
constexpr const char* k_bad_answer = "เซิร์ฟเวอร์ตอบกลับไม่ถูกต้อง";
constexpr const char* k_bad_challenge = "เซิร์ฟเวอร์ส่ง challenge ไม่ถูกต้อง";
constexpr const char* k_server_trouble = "เซิร์ฟเวอร์กำลังมีปัญหา กรุณาลองใหม่";
constexpr const char* k_bad_status_url = "ที่อยู่สถานะเซิร์ฟเวอร์ไม่ถูกต้อง";
constexpr const char* k_population_unreadable = "อ่านจำนวนผู้เล่นไม่ได้";
constexpr const char* k_population_format = "รูปแบบจำนวนผู้เล่นไม่ถูกต้อง";
// Launcher answers are small JSON objects; the player count is two numbers.
constexpr std::size_t k_api_answer_cap = 64 * 1024;
constexpr std::size_t k_population_cap = 16 * 1024;

// Ten seconds per request; signed_exchange also uses it as the ceiling when a deadline leaves more
// time than that.
constexpr std::chrono::milliseconds k_request_timeout{10'000};

// Used for transport, parse and local failures, none of which ends the session.
ApiError plain_error(const char* message) { return ApiError{message, false}; }

// Maps a non-2xx JSON answer to an ApiError. The body's string member "error" picks the message
// from the table, and a missing or unknown code falls back to the server-trouble text. For
// example, a 403 with {"error":"forbidden"} gets the forbidden message and keeps the session,
// while a 401 with any body ends it.
ApiError refusal(int status, const Json& body) {
    static const std::pair<const char*, const char*> table[] = {
        {"forbidden", "เซิร์ฟเวอร์ไม่อนุญาตให้ใช้ Launcher รุ่นนี้"},
        {"invalid_proof", "เซิร์ฟเวอร์ตรวจลายเซ็นเครื่องไม่ผ่าน"},
        {"session_expired", "เซสชันหมดอายุ กรุณาเข้าสู่ระบบใหม่"},
        {"local_account_mismatch", "บัญชีที่อนุญาตไม่ตรงกับ Discord ที่เปิดอยู่บนเครื่อง"},
        {"login_denied", "ยืนยัน Discord ไม่สำเร็จ กรุณาตรวจ Role แล้วเชื่อมบัญชีใหม่"},
        {"device_conflict",
         "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้ หากเปลี่ยนเครื่องหรือต้องเปลี่ยนกุญแจจาก TPM ให้ติดต่อแอดมิน"},
    };
    std::string code;
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) code = it->get<std::string>();
    }
    ApiError e{k_server_trouble, false};
    // The codes are distinct, so at most one entry matches.
    for (const auto& [text, message] : table)
        if (code == text) e.message = message;
    // A 401 ends the session whatever the code; login_denied and device_conflict end it at any
    // status.
    e.ends_session = status == 401 || code == "login_denied" || code == "device_conflict";
    return e;
}

}  // namespace

Result<Url> parse_api_origin(std::string_view setting) {
    auto url = parse_url(setting);
    // A setting that does not parse at all is reported as no server configured; an empty setting
    // is one of these, because it has no scheme and no base.
    if (!url) return fail(k_no_server);
    const Url& u = *url;
    const bool bare_https_origin = u.scheme() == "https" && u.has_host() &&
                                   u.host_value()->kind != UrlHost::Kind::empty && u.username().empty() &&
                                   u.password().empty() && !u.has_opaque_path() && u.pathname() == "/" &&
                                   !u.query() && !u.fragment();
    if (!bare_https_origin) return fail(k_bad_https_setting);
    return url;
}

ApiResult call_launcher_api(HttpClient& http, const Url& origin, std::string_view operation, const Json& body,
                            std::chrono::milliseconds timeout) {
    // The absolute path replaces whatever path the origin has, so "challenge" yields origin +
    // "/api/launcher/challenge". Characters of the path set in the operation are percent-encoded,
    // and a "?" or "#" in it would start a query or fragment.
    auto url = parse_url("/api/launcher/" + std::string(operation), &origin);
    if (!url) return plain_error(k_bad_api_url);
    // A spent time budget must not reach the client, where zero would mean "no limit".
    if (timeout <= std::chrono::milliseconds::zero()) return plain_error(k_unreachable);

    HttpRequest request;
    request.method = "POST";
    request.url = url->href();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_json(body);
    request.timeout = timeout;
    request.max_body = k_api_answer_cap;
    // Tells "no answer at all" from "an answer that broke off while its body was read".
    bool answered = false;
    // Only records that headers arrived; the status and length arguments are not needed here.
    request.on_headers = [&answered](int, std::optional<std::uint64_t>) {
        answered = true;
        return true;
    };
    HttpResult result = http.send(request);
    // A failure after the headers arrived is reported as a bad answer, and one before them as an
    // unreachable server.
    if (!result) return plain_error(answered ? k_bad_answer : k_unreachable);

    const HttpResponse& response = result.response();
    // The body is parsed before the status is looked at: an answer that is not JSON never
    // ends a session, whatever its status.
    auto parsed = parse_json(response.body);
    if (!parsed) return plain_error(k_bad_answer);
    // Any 2xx status returns the parsed JSON, whatever its JSON type; every other status goes
    // through refusal.
    if (response.status >= 200 && response.status <= 299) return std::move(*parsed);
    return refusal(response.status, *parsed);
}

namespace {

// Runs challenge, then prove. The nonce must be a 43-character string, and it is signed together
// with the origin, token, action and optional authorization, either directly or inside the gate.
// budget() is re-evaluated before each request. With a deadline 12 s away, the first request gets
// min(10 s, 12 s) = 10 s; if that request took 4 s, the second gets 8 s. Once the deadline has
// passed, the budget is negative and call_launcher_api reports the server unreachable without
// sending anything.
ApiResult signed_exchange(HttpClient& http, const Url& origin, std::string_view token, const DeviceKey& key,
                          std::string_view action, const std::optional<DiscordAuthorization>& authorization,
                          std::optional<std::chrono::steady_clock::time_point> deadline, SigningGate* gate) {
    using namespace std::chrono;
    auto budget = [&]() -> milliseconds {
        if (!deadline) return k_request_timeout;
        const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
        return std::min(k_request_timeout, left);
    };

    ApiResult challenge = call_launcher_api(http, origin, "challenge", Json{{"session", token}}, budget());
    if (!challenge) return challenge;
    const Json& answer = challenge.value();
    const Json* nonce = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("nonce");
        if (it != answer.end()) nonce = &*it;
    }
    // Only the type and the length are checked; the content goes to the signer as it is.
    if (!nonce || !nonce->is_string() || nonce->get_ref<const std::string&>().size() != 43)
        return plain_error(k_bad_challenge);
    const std::string& nonce_text = nonce->get_ref<const std::string&>();

    // A challenge answered at the limit is not signed: the caller has stopped waiting.
    if (deadline && steady_clock::now() >= *deadline) return plain_error(k_unreachable);
    // Filled inside the lambda so that the gate decides whether signing runs at all. It stays
    // empty only on the closed-gate path, which returns before it is read.
    std::optional<Result<std::string>> signature;
    auto sign = [&] { signature.emplace(sign_proof(key, origin, token, action, nonce_text, authorization)); };
    if (gate) {
        if (!gate->run(sign)) return plain_error(k_unreachable);
    } else {
        sign();
    }
    // A signing failure keeps the key-storage text with its hex status and does not end the
    // session.
    if (!*signature) return ApiError{signature->error(), false};

    Json prove = Json::object();
    prove["session"] = token;
    prove["nonce"] = nonce_text;
    prove["action"] = action;
    prove["signature"] = **signature;
    // sign_proof appended the digest of these three fields to the signed message, so they must be
    // exactly the values that were signed.
    if (authorization) {
        prove["code"] = authorization->code;
        prove["verifier"] = authorization->verifier;
        prove["redirectUri"] = authorization->redirect_uri;
    }
    return call_launcher_api(http, origin, "prove", prove, budget());
}

}  // namespace

// The deadline is fixed here, before the challenge, so exchange_limit covers both requests and the
// signing between them. Without a limit, each request gets the full ten seconds. No gate is used
// on this path.
ApiResult signed_action(HttpClient& http, const Url& origin, std::string_view token, const DeviceKey& key,
                        std::string_view action, const std::optional<DiscordAuthorization>& authorization,
                        std::optional<std::chrono::milliseconds> exchange_limit) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (exchange_limit) deadline = std::chrono::steady_clock::now() + *exchange_limit;
    return signed_exchange(http, origin, token, key, action, authorization, deadline, nullptr);
}

// Uses the caller's deadline and gate, and never sends an authorization.
ApiResult signed_action(HttpClient& http, const Url& origin, std::string_view token, const DeviceKey& key,
                        std::string_view action, const ExchangeBound& bound) {
    return signed_exchange(http, origin, token, key, action, std::nullopt, bound.deadline, bound.gate.get());
}

// Parses the raw setting on every call, so the status URL is held to the same origin rules as the
// API calls.
Result<Population> fetch_population(HttpClient& http, std::string_view api_origin_setting) {
    auto origin = parse_api_origin(api_origin_setting);
    if (!origin) return origin.failure();
    auto url = parse_url("/api/server/status", &*origin);
    if (!url) return fail(k_bad_status_url);

    HttpRequest request;
    request.method = "GET";
    request.url = url->href();
    request.timeout = k_request_timeout;
    request.max_body = k_population_cap;
    // Holds the status from the headers, or stays 0 when none arrived.
    int answered_status = 0;
    request.on_headers = [&answered_status](int status, std::optional<std::uint64_t>) {
        answered_status = status;
        return true;
    };
    HttpResult result = http.send(request);
    // A body that broke off is a read failure only once the status said success.
    if (!result)
        return fail(answered_status >= 200 && answered_status <= 299 ? k_population_format : k_population_unreadable);
    // A non-2xx answer is unreadable, whatever its body.
    if (result.response().status < 200 || result.response().status > 299) return fail(k_population_unreadable);

    auto body = parse_json(result.response().body);
    // Reads one member as a non-negative integer that fits in 32 bits. A missing, negative or
    // fractional value gives nullopt, and so does a body that is not a JSON object. For example,
    // 5000000000 is above 4294967295 and is rejected.
    auto member = [&](const char* name) -> std::optional<std::uint32_t> {
        if (!body || !body->is_object()) return std::nullopt;
        auto it = body->find(name);
        if (it == body->end() || !it->is_number_unsigned()) return std::nullopt;
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return std::uint32_t(v);
    };
    const auto online = member("online");
    const auto capacity = member("capacity");
    // Both members must be valid; any other members are ignored.
    if (!online || !capacity) return fail(k_population_format);
    return Population{*online, *capacity};
}

}  // namespace tolvane
