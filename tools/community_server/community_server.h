#pragma once
// A community server on the loopback HTTPS server, for tests and for the simulator program:
//
//   "start"      keeps the public key it was sent and issues a one-time 43-character session
//                token (refuses a Discord account bound to another Steam account or key
//                with "device_conflict");
//   "challenge"  issues one-time 43-character nonces for a session;
//   "prove"      rebuilds the proof message itself and verifies the signature with OpenSSL
//                against the key kept at "start" before running the action. This is an
//                independent check of the launcher's signing: nothing here trusts the client.
//   GET "/api/server/status"  the player count.
//
// Tests script the next answers of any operation (refusals, malformed nonces, redirects)
// and read what arrived. Route areas live in one file each (community_*_routes.cpp) and
// register themselves through add_*_routes below; later areas add their own file.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "community_server/https_server.h"
#include "server/discord_authorization.h"

namespace tolvane::test {

// Verifies a launcher signature: base64url P-256 point (87 characters), the message, and
// base64url r ‖ s (86 characters). Uses OpenSSL only, not the launcher's own encoders.
bool verify_device_signature(std::string_view public_key_text, std::string_view message,
                             std::string_view signature_text);
// An 87-character base64url uncompressed P-256 point that lies on the curve.
bool is_device_public_key(std::string_view public_key_text);
// 32 random bytes as base64url without padding: 43 characters.
std::string random_token();
// base64url(SHA-256(code "\n" verifier "\n" redirect_uri)), computed with OpenSSL directly.
std::string authorization_digest_independent(const std::string& code, const std::string& verifier,
                                             const std::string& redirect_uri);

struct CommunityServerOptions {
    std::string proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
    std::uint16_t port = 0;             // 0: ephemeral
    std::shared_ptr<const TestCa> ca;   // default: TestCa::shared()
};

struct CommunitySession {
    std::string token;
    std::string public_key;
    std::string discord_id;
    std::string steam_id;
    bool activated = false;
    std::set<std::string> nonces;  // issued and not yet spent
};

struct ProofRecord {
    std::string session;
    std::string action;
    std::string nonce;
    std::string signature;
    std::string message;  // as the server rebuilt it
    std::optional<DiscordAuthorization> authorization;
    bool verified = false;
};

struct ActionCall {
    CommunitySession& session;  // the server's lock is held while the handler runs
    const std::string& action;
    const Json& body;
};
// Answers a verified action. Return a ServerResponse (status and body as sent).
using ActionHandler = std::function<ServerResponse(ActionCall&)>;

// JSON answer helper: status plus a compact JSON body with the JSON content type.
ServerResponse json_answer(int status, const Json& body);

class CommunityServer {
public:
    static Result<std::unique_ptr<CommunityServer>> start(CommunityServerOptions options = {});
    // Stops the HTTPS server and joins its threads before any state they use goes away.
    ~CommunityServer();

    HttpsServer& http() { return *m_http; }
    std::string origin() const;   // "https://127.0.0.1:<port>"
    std::string ca_file() const { return m_http->ca_file(); }
    const std::string& proof_domain_tag() const { return m_options.proof_domain_tag; }

    // The next request of `operation` ("start", "challenge", "prove", "status") gets this
    // answer instead of the normal one; several calls queue up in order.
    void script_next(const std::string& operation, ServerResponse response);
    void refuse_next(const std::string& operation, int status, const std::string& body);
    // The normal answer of GET /api/server/status.
    void set_population(int status, std::string body);
    // Handles a verified action (replaces the default for that action name).
    void on_action(const std::string& action, ActionHandler handler);

    std::vector<ProofRecord> proofs() const;
    std::optional<CommunitySession> session(const std::string& token) const;
    std::size_t nonces_issued() const;

    // ---- for the route areas ----
    std::optional<ServerResponse> take_scripted(const std::string& operation);
    std::mutex& mutex() const { return m_mutex; }
    // Guarded by mutex():
    std::map<std::string, CommunitySession> sessions;
    std::map<std::string, std::pair<std::string, std::string>> bindings;  // discord id -> steam id, public key
    std::map<std::string, ActionHandler> actions;
    std::vector<ProofRecord> proof_log;
    std::size_t nonce_count = 0;
    int population_status = 200;
    std::string population_body = R"({"online":3,"capacity":100})";

private:
    CommunityServer() = default;

    CommunityServerOptions m_options;
    std::unique_ptr<HttpsServer> m_http;
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<ServerResponse>> m_scripted;
};

// Route areas, one file each.
void add_launcher_routes(CommunityServer& server);  // start, challenge, prove and the actions
void add_status_routes(CommunityServer& server);    // player count

}  // namespace tolvane::test
