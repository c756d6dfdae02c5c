// The launcher API area: POST /api/launcher/start, /challenge and /prove, and the default
// answers of the signed actions.
#include <algorithm>

#include "community_server/community_server.h"

namespace tolvane::test {

namespace {

// Caps the open nonces of one session: once 16 are open, the next challenge first drops the entry
// at the set's begin(), so a session never holds more than 16 unspent nonces.
constexpr std::size_t k_max_open_nonces = 16;

// True only for a string of min to max ASCII digits inclusive; for (17, 20) a 17-digit id passes,
// while a 16-digit id, a sign or a space fails, and an empty string fails whenever min is at least
// 1.
bool all_digits(const std::string& s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
               return c >= '0' && c <= '9';
           });
}

// Returns a pointer into body, valid only while body lives; null when body is not an object, lacks
// the member or holds a non-string there, so a numeric id counts as missing.
const std::string* string_member(const Json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

ServerResponse error_answer(int status, const char* code) { return json_answer(status, Json{{"error", code}}); }

// Fallback for a verified action with no registered handler. Only "activatesdk" is served before
// activation; every other action answers 409 until it has run.
ServerResponse default_action(CommunityServer& server, ActionCall& call) {
    const std::string& a = call.action;
    if (a == "activatesdk") {
        if (!call.body.contains("code")) return error_answer(403, "login_denied");
        call.session.activated = true;
        // This binding is what handle_start later checks, pinning the discordId to this steamId
        // and key.
        server.bindings[call.session.discord_id] = {call.session.steam_id, call.session.public_key};
        return json_answer(200, Json{{"state", "ready"}});
    }
    if (!call.session.activated) return error_answer(409, "not_activated");
    // rfind with position 0 is a prefix test, so any action starting with "diag" answers ok.
    if (a == "heartbeat" || a.rfind("diag", 0) == 0) return json_answer(200, Json{{"ok", true}});
    if (a == "status") return json_answer(200, Json{{"state", "idle"}, {"position", 0}, {"connected", false}});
    if (a == "logout") {
        // Once erased, later challenge or prove calls with this token answer 401 session_expired.
        server.sessions.erase(call.session.token);
        return json_answer(200, Json{{"ok", true}});
    }
    return error_answer(400, "unknown_action");
}

ServerResponse handle_start(CommunityServer& server, const ReceivedRequest& req) {
    // A queued scripted answer is consumed before any parsing, so a test can force any reply.
    if (auto s = server.take_scripted("start")) return *s;
    auto body = parse_json(req.body);
    const std::string* key = body ? string_member(*body, "publicKey") : nullptr;
    const std::string* discord = body ? string_member(*body, "discordId") : nullptr;
    const std::string* steam = body ? string_member(*body, "steamId") : nullptr;
    // The key must decode to a P-256 point, discordId must be 17 to 20 digits and steamId 1 to 20
    // digits; any failure gives the same bad_request.
    if (!key || !is_device_public_key(*key) || !discord || !all_digits(*discord, 17, 20) || !steam ||
        !all_digits(*steam, 1, 20))
        return error_answer(400, "bad_request");
    std::lock_guard l(server.mutex());
    auto bound = server.bindings.find(*discord);
    // An unbound discordId always starts; a bound one starts again only with the same steamId and
    // key, each start getting a fresh token.
    if (bound != server.bindings.end() && (bound->second.first != *steam || bound->second.second != *key))
        return error_answer(403, "device_conflict");
    CommunitySession s;
    s.token = random_token();
    s.public_key = *key;
    s.discord_id = *discord;
    s.steam_id = *steam;
    // The token is copied before s is moved into the map.
    const std::string token = s.token;
    server.sessions[token] = std::move(s);
    return json_answer(200, Json{{"session", token}});
}

ServerResponse handle_challenge(CommunityServer& server, const ReceivedRequest& req) {
    if (auto s = server.take_scripted("challenge")) return *s;
    auto body = parse_json(req.body);
    const std::string* token = body ? string_member(*body, "session") : nullptr;
    if (!token) return error_answer(400, "bad_request");
    std::lock_guard l(server.mutex());
    auto it = server.sessions.find(*token);
    if (it == server.sessions.end()) return error_answer(401, "session_expired");
    auto& nonces = it->second.nonces;
    if (nonces.size() >= k_max_open_nonces) nonces.erase(nonces.begin());
    std::string nonce = random_token();
    nonces.insert(nonce);
    // Counts every nonce issued, evicted ones included; read through nonces_issued().
    ++server.nonce_count;
    return json_answer(200, Json{{"nonce", nonce}});
}

ServerResponse handle_prove(CommunityServer& server, const ReceivedRequest& req) {
    if (auto s = server.take_scripted("prove")) return *s;
    auto parsed = parse_json(req.body);
    if (!parsed) return error_answer(400, "bad_request");
    const Json& body = *parsed;
    const std::string* token = string_member(body, "session");
    const std::string* nonce = string_member(body, "nonce");
    const std::string* action = string_member(body, "action");
    const std::string* signature = string_member(body, "signature");
    if (!token || !nonce || !action || !signature) return error_answer(400, "bad_request");
    // Authorization fields are all or none: any one key present, even as a non-string, requires
    // all three as strings.
    const bool has_auth = body.contains("code") || body.contains("verifier") || body.contains("redirectUri");
    const std::string* code = string_member(body, "code");
    const std::string* verifier = string_member(body, "verifier");
    const std::string* redirect = string_member(body, "redirectUri");
    if (has_auth && (!code || !verifier || !redirect)) return error_answer(400, "bad_request");

    // The lock stays held through the action handler below, so handlers run under the server
    // mutex.
    std::lock_guard l(server.mutex());
    auto it = server.sessions.find(*token);
    if (it == server.sessions.end()) return error_answer(401, "session_expired");
    CommunitySession& session = it->second;

    ProofRecord rec;
    rec.session = *token;
    rec.action = *action;
    rec.nonce = *nonce;
    rec.signature = *signature;
    if (has_auth) rec.authorization = DiscordAuthorization{*code, *verifier, *redirect};
    // The message is rebuilt from what the server itself knows: its own origin and tag.
    rec.message = server.proof_domain_tag() + server.origin() + "\n" + *token + "\n" + *action + "\n" + *nonce;
    // With authorization the message is tag, origin, then token, action, nonce and the digest,
    // each after a newline.
    if (has_auth) rec.message += "\n" + authorization_digest_independent(*code, *verifier, *redirect);
    // A nonce is spent by its first proof, good or bad.
    const bool nonce_ok = session.nonces.erase(*nonce) == 1;
    // When the nonce is unknown the signature is not checked at all; either way the record is
    // logged.
    rec.verified = nonce_ok && verify_device_signature(session.public_key, rec.message, *signature);
    server.proof_log.push_back(rec);
    if (!rec.verified) return error_answer(403, "invalid_proof");

    ActionCall call{session, *action, body};
    auto handler = server.actions.find(*action);
    // A registered handler replaces the default entirely, including the activation check.
    if (handler != server.actions.end()) return handler->second(call);
    return default_action(server, call);
}

}  // namespace

// The routes capture server by reference; the destructor stops the HTTPS server so no route
// outlives it.
void add_launcher_routes(CommunityServer& server) {
    auto& http = server.http();
    http.route("POST", "/api/launcher/start", [&server](const ReceivedRequest& r) { return handle_start(server, r); });
    http.route("POST", "/api/launcher/challenge",
               [&server](const ReceivedRequest& r) { return handle_challenge(server, r); });
    http.route("POST", "/api/launcher/prove", [&server](const ReceivedRequest& r) { return handle_prove(server, r); });
}

}  // namespace tolvane::test
