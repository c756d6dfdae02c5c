/*
 * Drives the launcher's HTTPS client against a real local community server. The server answers
 * with scripted replies, records each request and checks proofs. The tests cover how an API origin
 * setting is accepted, how every kind of answer maps to one error message and one ends_session
 * flag, and how oversized, cut, slow or missing answers are handled. They also cover the two-step
 * signed action, a challenge request followed by a signed prove request, with its nonce rules and
 * its shared time limit, plus the population status read and its dispatcher command.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/settings.h"
#include "community_server/community_server.h"
#include "fixtures/core_fixture.h"
#include "fixtures/nesting.h"
#include "fixtures/sandbox.h"
#include "net/http_client.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "server/api_client.h"
#include "server/device_key.h"

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_unreachable = "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้";
constexpr const char* k_bad_answer = "เซิร์ฟเวอร์ตอบกลับไม่ถูกต้อง";
constexpr const char* k_bad_challenge = "เซิร์ฟเวอร์ส่ง challenge ไม่ถูกต้อง";
constexpr const char* k_trouble = "เซิร์ฟเวอร์กำลังมีปัญหา กรุณาลองใหม่";
constexpr const char* k_no_server = "Launcher ยังไม่ได้ตั้งค่าเซิร์ฟเวอร์";
constexpr const char* k_bad_https = "ค่าการเชื่อมต่อ HTTPS ของ Launcher ไม่ถูกต้อง";
constexpr const char* k_population_unreadable = "อ่านจำนวนผู้เล่นไม่ได้";
constexpr const char* k_population_format = "รูปแบบจำนวนผู้เล่นไม่ถูกต้อง";

// A running community server, a client that trusts its CA and this machine's device key.
struct ApiFixture {
    // Any failure during setup throws, which aborts the test before any case runs. The registry
    // and the key storage both live inside the sandbox.
    ApiFixture() {
        auto s = test::CommunityServer::start();
        if (!s) throw std::runtime_error(s.error());
        server = std::move(s).value();
        HttpClientOptions o;
        o.extra_ca_file = server->ca_file();
        auto h = HttpClient::create(o);
        if (!h) throw std::runtime_error(h.error());
        http = h.value();
        origin = *parse_api_origin(server->origin());
        settings.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
        platform.registry = platform::make_file_registry(sb / "registry");
        platform.keys = platform::make_host_key_storage(sb / "data");
    }

    // Opens the device key for the given settings, and throws if it cannot be opened.
    DeviceKey key(const Settings& s) {
        auto k = open_device_key(platform, s);
        if (!k) throw std::runtime_error(k.error());
        return std::move(k).value();
    }

    // "start" with this machine's key; the session token.
    std::string start(const DeviceKey& k) {
        // Calls start with the key's public part and fixed account ids, and returns the session
        // string from the answer.
        Json body{{"publicKey", *export_public_key(k)}, {"discordId", "123456789012345678"},
                  {"steamId", "76561197960265729"}};
        auto r = call_launcher_api(*http, origin, "start", body);
        if (!r) throw std::runtime_error(r.error().message);
        return r.value()["session"].get<std::string>();
    }

    // Returns copies of the requests the server recorded for one path, in the order they arrived.
    std::vector<test::ReceivedRequest> requests_to(const std::string& path) {
        std::vector<test::ReceivedRequest> out;
        for (auto& r : server->http().requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }

    // Members are destroyed in reverse order of declaration. The platform, which uses folders in
    // the sandbox, therefore goes before the sandbox does.
    test::Sandbox sb;
    std::unique_ptr<test::CommunityServer> server;
    std::shared_ptr<HttpClient> http;
    Url origin;
    Settings settings;
    platform::Platform platform;
};

}  // namespace

// One setting value, and either the error it should give or the normalised origin it should
// produce.
struct OriginCase {
    const char* setting;
    const char* error;   // nullptr: accepted
    const char* origin;  // serialised origin when accepted
};

class ApiOrigin : public ::testing::TestWithParam<OriginCase> {};

// An accepted origin must also act as a base URL, so that the start path resolves directly under
// it.
TEST_P(ApiOrigin, AcceptsOnlyABareHttpsOrigin) {
    const auto& c = GetParam();
    auto r = parse_api_origin(c.setting);
    if (c.error) {
        ASSERT_FALSE(r) << r->href();
        EXPECT_EQ(r.error(), c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->origin(), c.origin);
    auto start = parse_url("/api/launcher/start", &*r);
    EXPECT_EQ(start->href(), std::string(c.origin) + "/api/launcher/start");
}

// Empty, scheme-less or unparsable settings give k_no_server. A well-formed URL that is not a bare
// https origin gives k_bad_https: this covers a path, another scheme, user info, and even an empty
// query or fragment. An accepted origin has its host in lower case, and a trailing slash and the
// default port 443 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiOrigin,
    ::testing::Values(OriginCase{"", k_no_server, nullptr}, OriginCase{"play.example.org", k_no_server, nullptr},
                      OriginCase{"https://exa mple.org", k_no_server, nullptr},
                      OriginCase{"https://play.example.org", nullptr, "https://play.example.org"},
                      OriginCase{"https://Play.Example.org/", nullptr, "https://play.example.org"},
                      OriginCase{"https://play.example.org:8443", nullptr, "https://play.example.org:8443"},
                      OriginCase{"https://play.example.org:443", nullptr, "https://play.example.org"},
                      OriginCase{"https://127.0.0.1:8443", nullptr, "https://127.0.0.1:8443"},
                      OriginCase{"https://play.example.org/api", k_bad_https, nullptr},
                      OriginCase{"https://play.example.org/api/", k_bad_https, nullptr},
                      OriginCase{"http://play.example.org", k_bad_https, nullptr},
                      OriginCase{"wss://play.example.org", k_bad_https, nullptr},
                      OriginCase{"https://admin@play.example.org", k_bad_https, nullptr},
                      OriginCase{"https://:secret@play.example.org", k_bad_https, nullptr},
                      OriginCase{"https://play.example.org/?", k_bad_https, nullptr},
                      OriginCase{"https://play.example.org/?x=1", k_bad_https, nullptr},
                      OriginCase{"https://play.example.org/#", k_bad_https, nullptr}));

// One scripted reply to start, and either the message it should give or success, together with the
// ends_session flag.
struct RefusalCase {
    const char* name;
    int status;
    const char* body;
    const char* message;  // nullptr: success
    bool ends_session;
};

class ApiErrorTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ApiErrorTable, MapsEachAnswerToOneMessageAndFlag) {
    const auto& c = GetParam();
    ApiFixture f;
    test::ServerResponse answer;
    answer.status = c.status;
    answer.body = c.body;
    // A 302 carries a Location header pointing at the same server, so following it would show up
    // as a second recorded request.
    if (c.status == 302) answer.headers = {{"Location", f.server->origin() + "/elsewhere"}};
    f.server->script_next("start", answer);
    auto r = call_launcher_api(*f.http, f.origin, "start", Json{{"publicKey", "x"}});
    if (!c.message) {
        ASSERT_TRUE(r) << r.error().message;
        // Success is compared after re-serialising, so whitespace around the body does not matter.
        EXPECT_EQ(dump_json(r.value()), dump_json(*parse_json(c.body)));
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().ends_session, c.ends_session);
    }
    // One POST, nothing followed, nothing retried.
    auto all = f.server->http().requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].target, "/api/launcher/start");
    EXPECT_EQ(all[0].header("content-type"), "application/json");
    EXPECT_EQ(all[0].body, R"({"publicKey":"x"})");
}

constexpr const char* k_version_refused = "เซิร์ฟเวอร์ไม่อนุญาตให้ใช้ Launcher รุ่นนี้";
constexpr const char* k_expired = "เซสชันหมดอายุ กรุณาเข้าสู่ระบบใหม่";
constexpr const char* k_conflict =
    "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้ หากเปลี่ยนเครื่องหรือต้องเปลี่ยนกุญแจจาก TPM ให้ติดต่อแอดมิน";
constexpr const char* k_login_denied = "ยืนยัน Discord ไม่สำเร็จ กรุณาตรวจ Role แล้วเชื่อมบัญชีใหม่";

// Any 2xx answer whose body is complete JSON succeeds. Error codes are matched by their exact
// lower-case string whatever the status, so a wrong case, an unknown code, a number, a missing
// code or a non-object all give k_trouble. ends_session is set by a 401 that carries a known code,
// and by login_denied and device_conflict even with a 403. A 401 whose body is not JSON is just a
// bad answer. A 302 is read as an answer and not followed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiErrorTable,
    ::testing::Values(
        RefusalCase{"ok_object", 200, R"({"session":"s"})", nullptr, false},
        RefusalCase{"ok_array_with_spaces", 201, "  [1,2]  ", nullptr, false},
        RefusalCase{"ok_empty", 200, "", k_bad_answer, false},
        RefusalCase{"ok_html", 200, "<html>ok</html>", k_bad_answer, false},
        RefusalCase{"ok_trailing_garbage", 200, R"({"a":1} x)", k_bad_answer, false},
        RefusalCase{"forbidden_500", 500, R"({"error":"forbidden"})", k_version_refused, false},
        RefusalCase{"forbidden_401", 401, R"({"error":"forbidden"})", k_version_refused, true},
        RefusalCase{"invalid_proof", 403, R"({"error":"invalid_proof"})", "เซิร์ฟเวอร์ตรวจลายเซ็นเครื่องไม่ผ่าน", false},
        RefusalCase{"expired_403", 403, R"({"error":"session_expired"})", k_expired, false},
        RefusalCase{"expired_401", 401, R"({"error":"session_expired"})", k_expired, true},
        RefusalCase{"local_mismatch", 409, R"({"error":"local_account_mismatch"})",
                    "บัญชีที่อนุญาตไม่ตรงกับ Discord ที่เปิดอยู่บนเครื่อง", false},
        RefusalCase{"login_denied", 403, R"({"error":"login_denied"})", k_login_denied, true},
        RefusalCase{"device_conflict", 403, R"({"error":"device_conflict"})", k_conflict, true},
        RefusalCase{"wrong_case", 403, R"({"error":"Forbidden"})", k_trouble, false},
        RefusalCase{"unknown_code", 403, R"({"error":"account_mismatch"})", k_trouble, false},
        RefusalCase{"number_code", 403, R"({"error":5})", k_trouble, false},
        RefusalCase{"no_code", 403, "{}", k_trouble, false},
        RefusalCase{"not_object", 500, R"(["forbidden"])", k_trouble, false},
        RefusalCase{"unauthorized_text", 401, "Unauthorized", k_bad_answer, false},
        RefusalCase{"unauthorized_empty", 401, "", k_bad_answer, false},
        RefusalCase{"redirect_empty", 302, "", k_bad_answer, false},
        RefusalCase{"redirect_json", 302, R"({"error":"forbidden"})", k_version_refused, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiTransport, DeeplyNestedAnswersAreBadAnswers) {
    ApiFixture f;
    for (int status : {200, 401}) {
        test::ServerResponse deep;
        deep.status = status;
        // The body holds 2^20 nested arrays, wrapped in an object that would otherwise read as
        // session_expired.
        deep.body = test::nested_arrays(1 << 20, R"({"error":"session_expired","x":)", "}");
        f.server->script_next("start", deep);
        auto r = call_launcher_api(*f.http, f.origin, "start", Json::object());
        ASSERT_FALSE(r);
        // The body cannot be parsed, so the code is never read: even at status 401 this is a bad
        // answer that keeps the session.
        EXPECT_EQ(r.error().message, k_bad_answer);
        EXPECT_FALSE(r.error().ends_session);
    }
    // The population read refuses the same nesting with its format message.
    f.server->set_population(200, test::nested_arrays(1 << 20, R"({"online":1,"capacity":2,"x":)", "}"));
    auto population = fetch_population(*f.http, f.server->origin());
    ASSERT_FALSE(population);
    EXPECT_EQ(population.error(), k_population_format);
}

TEST(ApiTransport, NoAnswerAndBrokenAnswersAreTold) {
    ApiFixture f;
    // An answer cut short while its body is read.
    test::ServerResponse cut;
    // The declared length of 400 is longer than the body sent, so the read ends short.
    cut.body = R"({"session":)";
    cut.declared_length = 400;
    f.server->script_next("start", cut);
    auto broken = call_launcher_api(*f.http, f.origin, "start", Json::object());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, k_bad_answer);

    // No answer in time.
    test::ServerResponse slow;
    // The server waits 5 seconds, but the limit is 300ms, so the call reports the server as
    // unreachable.
    slow.delay = 5s;
    slow.body = "{}";
    f.server->script_next("start", slow);
    auto late = call_launcher_api(*f.http, f.origin, "start", Json::object(), 300ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, k_unreachable);
    EXPECT_FALSE(late.error().ends_session);

    // Nobody listening.
    const std::string gone = f.server->origin();
    // Destroying the server frees its port, so the saved origin then refuses connections.
    f.server.reset();
    auto refused = call_launcher_api(*f.http, *parse_api_origin(gone), "start", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_unreachable);
    EXPECT_FALSE(refused.error().ends_session);
}

// An answer far larger than any real one, announced up front, and one that trickles in
// without end: both are refused once they pass the caller's bound, long before the time
// limit.
std::vector<std::pair<const char*, test::ServerResponse>> oversized_answers(int status) {
    // Roughly 300 KiB in a single body.
    test::ServerResponse big;
    big.status = status;
    big.body = R"({"a":")" + std::string(300 * 1024, 'a') + R"("})";
    test::ServerResponse endless;
    endless.status = status;
    // Sends the opening of a string value and then 2 KiB of filler every 5ms, never closing the
    // string or the object.
    endless.next_chunk = [first = true]() mutable -> std::optional<std::string> {
        if (first) {
            first = false;
            return std::string(R"({"a":")");
        }
        return std::string(2048, 'a');
    };
    endless.chunk_pause = 5ms;
    return {{"big", big}, {"endless", endless}};
}

// Both answers are refused well within the 8-second limit, so the refusal must come from the size
// bound.
TEST(ApiTransport, OversizedAnswersAreBadAnswers) {
    ApiFixture f;
    for (auto& [name, answer] : oversized_answers(200)) {
        f.server->script_next("start", answer);
        const auto started = std::chrono::steady_clock::now();
        auto r = call_launcher_api(*f.http, f.origin, "start", Json::object(), 8s);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, k_bad_answer) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << name;
    }
}

TEST(SignedAction, ProofsVerifyAtTheServerWithAndWithoutAuthorization) {
    ApiFixture f;
    // The key and the session are made with the fixture's proof tag, which is the one the server
    // expects.
    DeviceKey key = f.key(f.settings);
    const std::string token = f.start(key);
    // A session token of 43 characters.
    ASSERT_EQ(token.size(), 43u);

    const DiscordAuthorization auth{"code-123", "verifier-456", "http://127.0.0.1:53134/callback"};
    // The first action carries a Discord authorization; the heartbeat after it carries none.
    auto activated = signed_action(*f.http, f.origin, token, key, "activatesdk", auth);
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_EQ(activated.value()["state"], "ready");
    auto beat = signed_action(*f.http, f.origin, token, key, "heartbeat");
    ASSERT_TRUE(beat) << beat.error().message;

    auto proofs = f.server->proofs();
    // One proof is recorded per action. Each one verified, and the two nonces differ.
    ASSERT_EQ(proofs.size(), 2u);
    for (const auto& p : proofs) EXPECT_TRUE(p.verified) << p.action;
    EXPECT_NE(proofs[0].nonce, proofs[1].nonce);
    // The server's own origin line carries the explicit port.
    const std::string origin_line = "\nhttps://127.0.0.1:" + std::to_string(f.server->http().port()) + "\n";
    EXPECT_NE(proofs[1].message.find(origin_line), std::string::npos);
    EXPECT_EQ(proofs[0].message.substr(proofs[0].message.size() - 44), "\nUDN19kiTMhTFsw4k8sF-Zf_MyOiXtPQ2CVGDXfLKF_Q");

    // Two requests per action; prove bodies carry exactly the designed members.
    EXPECT_EQ(f.requests_to("/api/launcher/challenge").size(), 2u);
    auto proves = f.requests_to("/api/launcher/prove");
    ASSERT_EQ(proves.size(), 2u);
    auto with_auth = *parse_json(proves[0].body);
    auto without = *parse_json(proves[1].body);
    std::vector<std::string> keys_with, keys_without;
    // The member names are collected and sorted, so the check does not depend on the order of
    // serialisation.
    for (auto it = with_auth.begin(); it != with_auth.end(); ++it) keys_with.push_back(it.key());
    for (auto it = without.begin(); it != without.end(); ++it) keys_without.push_back(it.key());
    std::sort(keys_with.begin(), keys_with.end());
    std::sort(keys_without.begin(), keys_without.end());
    EXPECT_EQ(keys_with, (std::vector<std::string>{"action", "code", "nonce", "redirectUri", "session", "signature",
                                                   "verifier"}));
    EXPECT_EQ(keys_without, (std::vector<std::string>{"action", "nonce", "session", "signature"}));
    EXPECT_EQ(with_auth["redirectUri"], "http://127.0.0.1:53134/callback");
    // The signature is 86 characters long.
    EXPECT_EQ(without["signature"].get<std::string>().size(), 86u);
    // The challenge body is exactly the session, with nothing else in it.
    EXPECT_EQ(f.requests_to("/api/launcher/challenge")[0].body, "{\"session\":\"" + token + "\"}");
}

TEST(SignedAction, AProofUnderAnotherTagOrAReplayedNonceIsRefusedByTheServer) {
    ApiFixture f;
    Settings other = f.settings;
    other.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/2.0\n";
    // The key is opened with a different proof tag, and the session is started with it.
    DeviceKey wrong_tag = f.key(other);
    const std::string token = f.start(wrong_tag);
    auto r = signed_action(*f.http, f.origin, token, wrong_tag, "activatesdk", DiscordAuthorization{"c", "v", "r"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "เซิร์ฟเวอร์ตรวจลายเซ็นเครื่องไม่ผ่าน");
    // A proof the server rejects does not end the session.
    EXPECT_FALSE(r.error().ends_session);

    // The good proof, sent twice: the nonce is spent by the first.
    DeviceKey key = f.key(f.settings);
    auto ok = signed_action(*f.http, f.origin, token, key, "activatesdk", DiscordAuthorization{"c", "v", "r"});
    ASSERT_TRUE(ok) << ok.error().message;
    // Sends the last accepted prove body again, unchanged. Its nonce is already spent, so the
    // server rejects it.
    auto replay = call_launcher_api(*f.http, f.origin, "prove", *parse_json(f.requests_to("/api/launcher/prove").back().body));
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message, "เซิร์ฟเวอร์ตรวจลายเซ็นเครื่องไม่ผ่าน");
}

// One scripted challenge reply, and the error signed_action should stop with.
struct NonceCase {
    const char* name;
    int status;
    std::string body;
    const char* message;
    bool ends_session;
};

class SignedActionChallenge : public ::testing::TestWithParam<NonceCase> {};

TEST_P(SignedActionChallenge, StopsBeforeSigning) {
    const auto& c = GetParam();
    ApiFixture f;
    DeviceKey key = f.key(f.settings);
    const std::string token = f.start(key);
    // The next challenge request gets this reply instead of a real nonce.
    f.server->refuse_next("challenge", c.status, c.body);
    auto r = signed_action(*f.http, f.origin, token, key, "heartbeat");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().ends_session, c.ends_session);
    // A challenge that is not accepted stops the action before anything is signed or sent.
    EXPECT_TRUE(f.requests_to("/api/launcher/prove").empty());
}

// A nonce is accepted only as a string of exactly 43 bytes: 42 or 44, a number, null, a missing
// member or a non-object all give k_bad_challenge. A body that is not JSON is a bad answer, and a
// 401 with session_expired ends the session.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedActionChallenge,
    ::testing::Values(NonceCase{"nonce_42", 200, R"({"nonce":")" + std::string(42, 'n') + "\"}", k_bad_challenge, false},
                      NonceCase{"nonce_44", 200, R"({"nonce":")" + std::string(44, 'n') + "\"}", k_bad_challenge, false},
                      NonceCase{"nonce_number", 200, R"({"nonce":1234567890123456789012345678901234567890123})",
                                k_bad_challenge, false},
                      NonceCase{"nonce_null", 200, R"({"nonce":null})", k_bad_challenge, false},
                      NonceCase{"nonce_missing", 200, R"({"none":"x"})", k_bad_challenge, false},
                      NonceCase{"not_object", 200, R"(["nonce"])", k_bad_challenge, false},
                      NonceCase{"html", 200, "<p>", k_bad_answer, false},
                      NonceCase{"expired", 401, R"({"error":"session_expired"})", k_expired, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedAction, ANonceIsMeasuredInBytesAndItsCharactersAreNotChecked) {
    ApiFixture f;
    DeviceKey key = f.key(f.settings);
    const std::string token = f.start(key);
    std::string thai;
    // Fourteen three-byte UTF-8 characters plus "!" make 43 bytes, even though that is only 15
    // characters.
    for (int i = 0; i < 14; ++i) thai += "ก";  // 14 × 3 bytes
    thai += "!";
    ASSERT_EQ(thai.size(), 43u);
    f.server->refuse_next("challenge", 200, Json{{"nonce", thai}}.dump());
    auto r = signed_action(*f.http, f.origin, token, key, "heartbeat");
    auto proves = f.requests_to("/api/launcher/prove");
    // The length check passes, so a proof is signed and sent with the nonce unchanged.
    ASSERT_EQ(proves.size(), 1u);
    EXPECT_EQ((*parse_json(proves[0].body))["nonce"], thai);
    // The server never issued it, so it refuses the proof.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "เซิร์ฟเวอร์ตรวจลายเซ็นเครื่องไม่ผ่าน");
}

TEST(SignedAction, TheExchangeLimitBoundsBothRequests) {
    ApiFixture f;
    DeviceKey key = f.key(f.settings);
    const std::string token = f.start(key);
    test::ServerResponse slow;
    // The challenge succeeds, but the prove request is delayed 10 seconds. The 500ms budget covers
    // both requests.
    slow.delay = 10s;
    slow.body = "{}";
    f.server->script_next("prove", slow);
    auto r = signed_action(*f.http, f.origin, token, key, "diag-test", std::nullopt, 500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k_unreachable);

    // A spent budget sends nothing at all (a zero time-out would mean "wait for ever").
    const auto before = f.server->http().request_count();
    // With a budget of zero, the call fails as unreachable, and the request count shows that no
    // request was sent.
    auto none = signed_action(*f.http, f.origin, token, key, "diag-test", std::nullopt, 0ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, k_unreachable);
    EXPECT_EQ(f.server->http().request_count(), before);
}

TEST(SignedAction, AnAbandonedExchangeNeverSigns) {
    ApiFixture f;
    DeviceKey key = f.key(f.settings);
    const std::string token = f.start(key);
    const auto proofs_before = f.server->proofs().size();

    // The caller gave up while the challenge was on its way: the nonce arrives, but the key
    // is not used and nothing is proved.
    auto gate = std::make_shared<SigningGate>();
    // The gate is closed before the call starts, so the nonce that arrives is never signed.
    gate->close();
    auto r = signed_action(*f.http, f.origin, token, key, "diag-test", ExchangeBound{std::chrono::steady_clock::now() + 5s, gate});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k_unreachable);

    // A challenge answered after the shared deadline is not signed either.
    test::ServerResponse late;
    // The challenge arrives after 600ms, past the deadline of 300ms from now, so nothing is
    // signed.
    late.delay = 600ms;
    late.body = R"({"nonce":")" + std::string(43, 'n') + R"("})";
    late.headers = {{"Content-Type", "application/json"}};
    f.server->script_next("challenge", late);
    auto gate2 = std::make_shared<SigningGate>();
    auto r2 = signed_action(*f.http, f.origin, token, key, "diag-test",
                            ExchangeBound{std::chrono::steady_clock::now() + 300ms, gate2});
    ASSERT_FALSE(r2);
    EXPECT_EQ(f.server->proofs().size(), proofs_before);

    // With the gate open and time left, the proof is signed and sent (the session is not
    // activated, so the server then refuses the action itself).
    (void)signed_action(*f.http, f.origin, token, key, "heartbeat",
                        ExchangeBound{std::chrono::steady_clock::now() + 5s, std::make_shared<SigningGate>()});
    // With an open gate and time to spare, exactly one more proof reaches the server, and it
    // verifies.
    ASSERT_EQ(f.server->proofs().size(), proofs_before + 1);
    EXPECT_TRUE(f.server->proofs().back().verified);
}

// One scripted status reply, and either the error it should give or the expected JSON.
struct PopulationCase {
    const char* name;
    int status;
    const char* body;
    const char* error;  // nullptr: the expected JSON follows
    const char* json;
};

class PopulationAnswers : public ::testing::TestWithParam<PopulationCase> {};

TEST_P(PopulationAnswers, ReadsExactlyTwoUnsigned32BitMembers) {
    const auto& c = GetParam();
    ApiFixture f;
    f.server->set_population(c.status, c.body);
    auto r = fetch_population(*f.http, f.server->origin());
    if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    } else {
        ASSERT_TRUE(r) << r.error();
        // Only online and capacity are kept, always in that order, whatever other members the
        // server sends.
        EXPECT_EQ(dump_json(r->to_json()), c.json);
    }
    // The status is read with one GET, with no retry and no redirect followed.
    auto reqs = f.server->http().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/server/status");
}

// Both members must be present, non-negative whole numbers no larger than 4294967295. 4294967296,
// 5.0, a string, a missing member or a body that is not JSON all give k_population_format. Any
// status outside 2xx gives k_population_unreadable, whatever the body holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopulationAnswers,
    ::testing::Values(
        PopulationCase{"extra_members", 200, R"({"capacity":100,"queue":4,"online":5})", nullptr,
                       R"({"online":5,"capacity":100})"},
        PopulationCase{"max", 200, R"({"online":4294967295,"capacity":0})", nullptr,
                       R"({"online":4294967295,"capacity":0})"},
        PopulationCase{"negative", 200, R"({"online":-1,"capacity":100})", k_population_format, nullptr},
        PopulationCase{"missing", 200, R"({"online":5})", k_population_format, nullptr},
        PopulationCase{"over_32_bits", 200, R"({"online":4294967296,"capacity":100})", k_population_format, nullptr},
        PopulationCase{"fraction", 200, R"({"online":5.0,"capacity":100})", k_population_format, nullptr},
        PopulationCase{"text", 200, R"({"online":"5","capacity":100})", k_population_format, nullptr},
        PopulationCase{"html", 200, "<html>", k_population_format, nullptr},
        PopulationCase{"server_error", 503, R"({"online":5,"capacity":100})", k_population_unreadable, nullptr},
        PopulationCase{"redirect", 302, "", k_population_unreadable, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PopulationAnswers, ABodyThatBreaksOffIsAFormatFaultOnlyAfterSuccess) {
    ApiFixture f;
    // A body cut short is a format fault after a 200 status, but only unreadable after a 500
    // status.
    for (auto [status, text] : {std::pair{200, k_population_format}, std::pair{500, k_population_unreadable}}) {
        test::ServerResponse cut;
        cut.status = status;
        cut.body = R"({"online":)";
        cut.declared_length = 100;
        f.server->script_next("status", cut);
        auto r = fetch_population(*f.http, f.server->origin());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text) << status;
    }
}

TEST(PopulationAnswers, OversizedBodiesAreRefusedByTheirStatus) {
    ApiFixture f;
    // Each oversized answer is checked under both a success status and an error status.
    for (auto [status, text] : {std::pair{200, k_population_format}, std::pair{503, k_population_unreadable}}) {
        for (auto& [name, answer] : oversized_answers(status)) {
            f.server->script_next("status", answer);
            auto r = fetch_population(*f.http, f.server->origin());
            ASSERT_FALSE(r) << name << " " << status;
            EXPECT_EQ(r.error(), text) << name << " " << status;
        }
    }
}

TEST(PopulationAnswers, OriginProblemsAndNoServer) {
    ApiFixture f;
    // An empty origin gives the missing-server message before any request is made.
    auto none = fetch_population(*f.http, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), k_no_server);
    // A plain http origin on the live server's port is refused by its scheme.
    auto plain = fetch_population(*f.http, "http://127.0.0.1:" + std::to_string(f.server->http().port()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), k_bad_https);
    const std::string gone = f.server->origin();
    f.server.reset();
    auto refused = fetch_population(*f.http, gone);
    ASSERT_FALSE(refused);
    // A server that is gone is reported as unreadable, not with the API's unreachable message.
    EXPECT_EQ(refused.error(), k_population_unreadable);
}

TEST(ServerPopulationCommand, AnswersWhileTheLauncherLockIsHeld) {
    auto s = test::CommunityServer::start();
    ASSERT_TRUE(s) << s.error();
    auto& server = **s;
    server.set_population(200, R"({"capacity":64,"online":7,"queue":1})");
    Settings settings = test::test_settings();
    settings.api_origin = server.origin();
    test::CoreFixture f(settings, server.ca_file());
    // The guard holds the state lock until the end of the test, while the command runs.
    auto guard = f.core->state.lock();
    std::promise<CommandResult> answer;
    f.dispatcher->invoke("server_population", Json::object(), [&](CommandResult r) { answer.set_value(std::move(r)); });
    auto fut = answer.get_future();
    // The answer arrives while the lock is still held, so this command does not wait for that
    // lock.
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error();
    // The extra queue member is dropped from the output.
    EXPECT_EQ(dump_json(*r), R"({"online":7,"capacity":64})");
}

TEST(ServerPopulationCommand, ReleaseBuildWithoutServer) {
    test::CoreFixture f;  // api_origin empty
    // With the default fixture settings, the command gives the missing-server message.
    auto r = f.dispatcher->invoke_sync("server_population");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k_no_server);
}
