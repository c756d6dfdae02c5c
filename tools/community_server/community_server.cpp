/*
 * Holds the signature checks and the lifecycle of the test community server. Device keys and
 * signatures arrive as unpadded base64url, are decoded strictly to a 65-byte uncompressed P-256
 * point and a 64-byte r‖s pair, rebuilt into OpenSSL's DER form and verified as ECDSA over
 * SHA-256. start brings up the HTTPS server and only then registers the launcher and status
 * routes, which run on connection threads. Sessions, bindings, actions, scripted answers, the
 * proof log and counters are shared with those routes; the accessors here each take m_mutex. Tests
 * queue replies per operation with script_next or refuse_next, and take_scripted hands them out
 * front first.
 */
#include "community_server/community_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace tolvane::test {

namespace {

// base64url through OpenSSL's plain base64 codec, so the check shares no code with the
// launcher's encoder. Strict about length; padding is never accepted.
std::optional<std::string> decode_b64url(std::string_view text, std::size_t expected_bytes) {
    if (text.find('=') != std::string_view::npos) return std::nullopt;
    std::string std64(text);
    // Maps to the standard alphabet and rejects '+' or '/' already present, so only the url-safe
    // alphabet passes.
    for (auto& c : std64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') return std::nullopt;
    }
    while (std64.size() % 4) std64.push_back('=');
    // Sized for the padded text, e.g. 88 characters give 66 bytes.
    std::string out(std64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(std64.data()), int(std64.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the zero bytes from padding in n; an 87-character key gets 1 '=' so
    // 66 - 1 = 65, an 86-character signature gets 2 so 66 - 2 = 64.
    const std::size_t pad = std64.size() - text.size();
    out.resize(std::size_t(n) - pad);
    if (out.size() != expected_bytes) return std::nullopt;
    return out;
}

std::string encode_b64url(const unsigned char* data, std::size_t size) {
    // 32 bytes need (34 / 3) * 4 + 1 = 45 bytes: 44 characters plus the terminating NUL
    // EVP_EncodeBlock writes; stripping one '=' leaves 43.
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(std::size_t(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// Caller frees the returned key; null means a step failed or the point failed the public-key
// check.
EVP_PKEY* p256_public_key(const std::string& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    if (!params) return nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    // fromdata does not prove the point lies on the curve; a public-key check does.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool on_curve = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!on_curve) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace

bool verify_device_signature(std::string_view public_key_text, std::string_view message,
                             std::string_view signature_text) {
    // 87 characters hold exactly 65 bytes and 86 exactly 64, so other lengths are refused before
    // decoding.
    if (public_key_text.size() != 87 || signature_text.size() != 86) return false;
    auto point = decode_b64url(public_key_text, 65);
    auto raw = decode_b64url(signature_text, 64);
    // A leading 0x04 marks the uncompressed SEC1 point form.
    if (!point || !raw || (*point)[0] != 0x04) return false;
    EVP_PKEY* key = p256_public_key(*point);
    if (!key) return false;
    // r ‖ s back to the DER form OpenSSL verifies.
    const auto* rs = reinterpret_cast<const unsigned char*>(raw->data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The first 32 bytes are r and the next 32 are s, both big-endian.
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    bool ok = false;
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
        r = s = nullptr;  // owned by sig now
        unsigned char* der = nullptr;
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // EVP_DigestVerify hashes message with SHA-256 itself; only a return of 1 counts, so both
        // a bad signature and an error give false.
        ok = der_len > 0 && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, der, std::size_t(der_len), reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1;
        EVP_MD_CTX_free(md);
        OPENSSL_free(der);
    }
    // r and s are null once sig owns them, and BN_free ignores null, so these free them only when
    // the hand-over failed.
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

bool is_device_public_key(std::string_view public_key_text) {
    if (public_key_text.size() != 87) return false;
    auto point = decode_b64url(public_key_text, 65);
    if (!point || (*point)[0] != 0x04) return false;
    EVP_PKEY* key = p256_public_key(*point);
    EVP_PKEY_free(key);
    return key != nullptr;
}

std::string random_token() {
    unsigned char bytes[32];
    // Aborts rather than return a token without fresh randomness; 32 bytes encode to 43
    // characters.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return encode_b64url(bytes, sizeof bytes);
}

std::string authorization_digest_independent(const std::string& code, const std::string& verifier,
                                             const std::string& redirect_uri) {
    // Newline-joined fields hashed with SHA-256 and encoded to 43 characters; handle_prove appends
    // this to the signed message.
    const std::string text = code + "\n" + verifier + "\n" + redirect_uri;
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
    return encode_b64url(d, len);
}

ServerResponse json_answer(int status, const Json& body) {
    ServerResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dump_json(body);
    return r;
}

Result<std::unique_ptr<CommunityServer>> CommunityServer::start(CommunityServerOptions options) {
    HttpsServerOptions http;
    http.port = options.port;
    http.ca = options.ca;
    auto started = HttpsServer::start(http);
    if (!started) return started.failure();
    // Options move in only after the HTTPS server started; routes are added after m_http is set,
    // since they reach it through http().
    std::unique_ptr<CommunityServer> server(new CommunityServer());
    server->m_options = std::move(options);
    server->m_http = std::move(started).value();
    add_launcher_routes(*server);
    add_status_routes(*server);
    return server;
}

CommunityServer::~CommunityServer() {
    // The routes run on the server's connection threads and reach every member here
    // (the scripted answers and their mutex are declared after the server and would
    // otherwise be destroyed first).
    // Stopped in place: resetting the pointer would itself race with handlers reading it.
    if (m_http) m_http->stop();
}

// Built from the port actually bound, so a proof signed for another port does not verify.
std::string CommunityServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_http->port()); }

void CommunityServer::script_next(const std::string& operation, ServerResponse response) {
    std::lock_guard l(m_mutex);
    // Calls stack per operation; each queued answer is used once, front first.
    m_scripted[operation].push_back(std::move(response));
}

void CommunityServer::refuse_next(const std::string& operation, int status, const std::string& body) {
    ServerResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    script_next(operation, std::move(r));
}

void CommunityServer::set_population(int status, std::string body) {
    std::lock_guard l(m_mutex);
    population_status = status;
    population_body = std::move(body);
}

void CommunityServer::on_action(const std::string& action, ActionHandler handler) {
    std::lock_guard l(m_mutex);
    actions[action] = std::move(handler);
}

std::vector<ProofRecord> CommunityServer::proofs() const {
    std::lock_guard l(m_mutex);
    // Returns a copy taken under the lock, so callers read it while handlers keep appending.
    return proof_log;
}

std::optional<CommunitySession> CommunityServer::session(const std::string& token) const {
    std::lock_guard l(m_mutex);
    auto it = sessions.find(token);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
}

std::size_t CommunityServer::nonces_issued() const {
    std::lock_guard l(m_mutex);
    return nonce_count;
}

std::optional<ServerResponse> CommunityServer::take_scripted(const std::string& operation) {
    std::lock_guard l(m_mutex);
    auto it = m_scripted.find(operation);
    // A missing or emptied queue gives nullopt and the route handles the request normally.
    if (it == m_scripted.end() || it->second.empty()) return std::nullopt;
    ServerResponse r = std::move(it->second.front());
    it->second.pop_front();
    return r;
}

}  // namespace tolvane::test
