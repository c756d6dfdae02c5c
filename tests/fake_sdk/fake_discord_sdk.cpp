// Fake Discord Social SDK. Behaviour is set with FakeSdk_Configure (a JSON text) by a
// test that has loaded the same file; without it the fake approves at once, which is
// what the demo wants.
//   {"mode":"approve"|"fail"|"never"|"hold", "code":"…", "redirect_uri":"…", "verifier":"…",
//    "error_code":-7}
// "hold" approves only after FakeSdk_Release, so a test can change the machine while the
// player is "approving".
// FakeSdk_Report fills a JSON text with what happened: live handles and strings, aborts,
// the client id and scopes received, released callback contexts.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "accounts/discord_sdk_api.h"

namespace {

// All behaviour and bookkeeping of the fake, kept in the one global g. FakeSdk_Configure replaces
// it wholesale with `State{}`, so the settings and every counter start again from these defaults
// on each configuration.
struct State {
    std::string mode = "approve";
    std::string code = "fake-authorization-code";
    std::string redirect_uri = "http://127.0.0.1/callback";
    std::string verifier = "fake-code-verifier-0123456789abcdefghijklmnopq";
    int error_code = 0;

    // Each live_* count goes up when the fake allocates that kind of object and down when it is
    // dropped or freed. A value left above zero in the report means objects the caller never gave
    // back.
    int live_clients = 0, live_args = 0, live_verifiers = 0, live_challenges = 0, live_results = 0, live_strings = 0;
    // Call counts. run_callbacks counts every Discord_RunCallbacks call, including calls that
    // deliver nothing, and it is not part of FakeSdk_Report's text.
    int aborts = 0, authorizes = 0, contexts_released = 0, run_callbacks = 0;
    // Copied from the args at Discord_Client_Authorize. challenge_of is the challenge text, which
    // equals the verifier text because a Challenge copies its verifier's text.
    std::string client_id, scopes, challenge_of;

    // Set only by FakeSdk_Release and cleared only by FakeSdk_Configure. In "hold" mode,
    // Discord_RunCallbacks delivers nothing while it is false.
    bool released = false;

    // The one pending authorization.
    bool pending = false;
    // Saved from Discord_Client_Authorize. free_fn is called on user_data from release_pending
    // when the pending authorization ends, either after its callback runs or when the client is
    // dropped.
    Discord_Client_AuthorizationCallback callback = nullptr;
    Discord_FreeFn free_fn = nullptr;
    void* user_data = nullptr;
};

// Recursive: releasing a callback context calls back into Discord_*_Drop.
std::recursive_mutex g_mutex;
// The single state shared by every entry point; the entry points that count or allocate take
// g_mutex before touching it.
State g;

// Lives behind Discord_AuthorizationArgs::opaque. It is created by Init or Clone and freed either
// by Drop or by Authorize, which takes ownership of the args it is given.
struct Args {
    std::uint64_t client_id = 0;
    std::string scopes;
    std::string challenge;
};
struct Verifier {
    std::string text;
};
// Made by copying a Verifier's text, so the challenge a test sees in challenge_of is the
// configured verifier string.
struct Challenge {
    std::string text;
};
// Lives behind Discord_ClientResult::opaque. ok answers Successful, and code is 0 on success and
// the configured error_code on failure.
struct ClientResult {
    bool ok;
    int code;
};

// Copies s into a malloc'd buffer and counts it in live_strings until the caller hands it to
// Discord_Free. Its callers already hold g_mutex.
Discord_String make_string(const std::string& s) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    ++g.live_strings;
    return Discord_String{p, s.size()};
}

// Finds the first quoted occurrence of the key and returns either the quoted text after the colon
// or, for a number, the raw text up to the next comma or brace. An absent key gives an empty
// string. For example, field of {"error_code":-7} for error_code returns "-7".
std::string field(const std::string& json, const std::string& key) {
    // Enough JSON for our own configuration texts: "key":"value" or "key":number.
    const auto at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return {};
    // Steps past the colon, then past any spaces, so both "mode":"fail" and "mode": "fail" are
    // read.
    auto v = json.find(':', at) + 1;
    while (v < json.size() && json[v] == ' ') ++v;
    if (json[v] == '"') {
        std::string out;
        for (auto i = v + 1; i < json.size() && json[i] != '"'; ++i) {
            // A backslash takes the next character as it stands, so \" puts a quote into the value
            // instead of ending it. The one exception is \xNN, handled below.
            if (json[i] == '\\' && i + 1 < json.size()) {
                ++i;
                // \x41 becomes stoi("41", 16) = 65, the byte 'A'. The i += 2 skips the first
                // digit, and the loop's ++i skips the second.
                if (json[i] == 'x' && i + 2 < json.size()) {  // \xNN: a raw byte
                    out.push_back(char(std::stoi(json.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                    continue;
                }
            }
            out.push_back(json[i]);
        }
        return out;
    }
    // A number ends at the next comma or closing brace; in {"error_code":-7}, v points at '-', end
    // points at '}', and "-7" is returned.
    auto end = json.find_first_of(",}", v);
    return json.substr(v, end - v);
}

// Calls free_fn only while an authorization is pending and clears pending afterwards. Client_Drop
// and RunCallbacks both come here, and a context is released at most once between them.
void release_pending() {
    if (g.pending && g.free_fn) {
        ++g.contexts_released;
        g.free_fn(g.user_data);
    }
    g.pending = false;
}

}  // namespace

extern "C" {

// Resets everything, counters included, before reading the text. Keys that are absent keep their
// defaults. An empty mode is ignored, but code, redirect_uri and verifier are taken whenever their
// key appears, so a test can set them to empty.
__attribute__((visibility("default"))) void FakeSdk_Configure(const char* json) {
    std::lock_guard l(g_mutex);
    g = State{};
    const std::string j = json;
    if (auto m = field(j, "mode"); !m.empty()) g.mode = m;
    if (j.find("\"code\"") != std::string::npos) g.code = field(j, "code");
    if (j.find("\"redirect_uri\"") != std::string::npos) g.redirect_uri = field(j, "redirect_uri");
    if (j.find("\"verifier\"") != std::string::npos) g.verifier = field(j, "verifier");
    // atoi turns "-7" into -7; with no error_code key the value stays 0.
    if (auto c = field(j, "error_code"); !c.empty()) g.error_code = std::atoi(c.c_str());
}

// Lets a held authorization complete on the next Discord_RunCallbacks. Calling it before Authorize
// also works, since released stays set until the next Configure.
__attribute__((visibility("default"))) void FakeSdk_Release() {
    std::lock_guard l(g_mutex);
    g.released = true;
}

// Writes the counters and recorded strings as one JSON object; snprintf cuts it to size - 1
// characters plus the terminating NUL.
__attribute__((visibility("default"))) void FakeSdk_Report(char* out, std::size_t size) {
    std::lock_guard l(g_mutex);
    const std::string r = "{\"live_clients\":" + std::to_string(g.live_clients) +
                          ",\"live_args\":" + std::to_string(g.live_args) +
                          ",\"live_verifiers\":" + std::to_string(g.live_verifiers) +
                          ",\"live_challenges\":" + std::to_string(g.live_challenges) +
                          ",\"live_results\":" + std::to_string(g.live_results) +
                          ",\"live_strings\":" + std::to_string(g.live_strings) +
                          ",\"aborts\":" + std::to_string(g.aborts) + ",\"authorizes\":" + std::to_string(g.authorizes) +
                          ",\"contexts_released\":" + std::to_string(g.contexts_released) +
                          ",\"client_id\":\"" + g.client_id + "\",\"scopes\":\"" + g.scopes +
                          "\",\"challenge_of\":\"" + g.challenge_of + "\"}";
    std::snprintf(out, size, "%s", r.c_str());
}

// The int behind opaque exists so that Drop has something to delete, and so live_clients pairs
// each Init with its Drop.
void Discord_Client_Init(Discord_Client* self) {
    std::lock_guard l(g_mutex);
    self->opaque = new int(0);
    ++g.live_clients;
}
// Ends any pending authorization first, so the caller's context is freed even when its callback
// never ran.
void Discord_Client_Drop(Discord_Client* self) {
    std::lock_guard l(g_mutex);
    release_pending();
    delete static_cast<int*>(self->opaque);
    self->opaque = nullptr;
    --g.live_clients;
}
// Each verifier carries the configured verifier text and is counted until
// Discord_AuthorizationCodeVerifier_Drop.
void Discord_Client_CreateAuthorizationCodeVerifier(Discord_Client*, Discord_AuthorizationCodeVerifier* out) {
    std::lock_guard l(g_mutex);
    out->opaque = new Verifier{g.verifier};
    ++g.live_verifiers;
}
// The returned string must go back through Discord_Free, or live_strings stays above zero.
void Discord_Client_GetDefaultPresenceScopes(Discord_String* out) {
    std::lock_guard l(g_mutex);
    *out = make_string("openid sdk.social_layer_presence");
}
// Records the client id, scopes and challenge that were asked for. It then frees the args (the SDK
// owns them) and stores the callback as the pending authorization. Nothing is delivered until
// Discord_RunCallbacks.
void Discord_Client_Authorize(Discord_Client*, Discord_AuthorizationArgs* args,
                              Discord_Client_AuthorizationCallback callback, Discord_FreeFn free_fn, void* user_data) {
    std::lock_guard l(g_mutex);
    auto* a = static_cast<Args*>(args->opaque);
    g.client_id = std::to_string(a->client_id);
    g.scopes = a->scopes;
    g.challenge_of = a->challenge;
    delete a;  // the SDK owns the args it was given
    args->opaque = nullptr;
    --g.live_args;
    ++g.authorizes;
    g.pending = true;
    g.callback = callback;
    g.free_fn = free_fn;
    g.user_data = user_data;
}
// Only counts the call. The pending authorization and its context remain until RunCallbacks
// delivers them or Client_Drop releases them.
void Discord_Client_AbortAuthorize(Discord_Client*) {
    std::lock_guard l(g_mutex);
    ++g.aborts;
}
void Discord_AuthorizationArgs_Init(Discord_AuthorizationArgs* self) {
    std::lock_guard l(g_mutex);
    self->opaque = new Args{};
    ++g.live_args;
}
void Discord_AuthorizationArgs_Drop(Discord_AuthorizationArgs* self) {
    std::lock_guard l(g_mutex);
    delete static_cast<Args*>(self->opaque);
    self->opaque = nullptr;
    --g.live_args;
}
// The copy gets its own allocation and its own count, so both the original and the clone must be
// dropped.
void Discord_AuthorizationArgs_Clone(Discord_AuthorizationArgs* self, const Discord_AuthorizationArgs* other) {
    std::lock_guard l(g_mutex);
    self->opaque = new Args(*static_cast<const Args*>(other->opaque));
    ++g.live_args;
}
void Discord_AuthorizationArgs_SetClientId(Discord_AuthorizationArgs* self, std::uint64_t value) {
    static_cast<Args*>(self->opaque)->client_id = value;
}
void Discord_AuthorizationArgs_SetScopes(Discord_AuthorizationArgs* self, Discord_String value) {
    static_cast<Args*>(self->opaque)->scopes.assign(reinterpret_cast<const char*>(value.ptr), value.size);
}
// Copies the challenge's text, so the caller may drop the challenge once it has been set.
void Discord_AuthorizationArgs_SetCodeChallenge(Discord_AuthorizationArgs* self,
                                                const Discord_AuthorizationCodeChallenge* value) {
    static_cast<Args*>(self->opaque)->challenge = static_cast<const Challenge*>(value->opaque)->text;
}
void Discord_AuthorizationCodeVerifier_Challenge(Discord_AuthorizationCodeVerifier* self,
                                                 Discord_AuthorizationCodeChallenge* out) {
    std::lock_guard l(g_mutex);
    out->opaque = new Challenge{static_cast<Verifier*>(self->opaque)->text};
    ++g.live_challenges;
}
void Discord_AuthorizationCodeVerifier_Clone(Discord_AuthorizationCodeVerifier* self,
                                             const Discord_AuthorizationCodeVerifier* other) {
    std::lock_guard l(g_mutex);
    self->opaque = new Verifier(*static_cast<const Verifier*>(other->opaque));
    ++g.live_verifiers;
}
// Hands out the verifier text as a string that the caller frees with Discord_Free.
void Discord_AuthorizationCodeVerifier_Verifier(Discord_AuthorizationCodeVerifier* self, Discord_String* out) {
    std::lock_guard l(g_mutex);
    *out = make_string(static_cast<Verifier*>(self->opaque)->text);
}
void Discord_AuthorizationCodeVerifier_Drop(Discord_AuthorizationCodeVerifier* self) {
    std::lock_guard l(g_mutex);
    delete static_cast<Verifier*>(self->opaque);
    self->opaque = nullptr;
    --g.live_verifiers;
}
void Discord_AuthorizationCodeChallenge_Drop(Discord_AuthorizationCodeChallenge* self) {
    std::lock_guard l(g_mutex);
    delete static_cast<Challenge*>(self->opaque);
    self->opaque = nullptr;
    --g.live_challenges;
}
bool Discord_ClientResult_Successful(Discord_ClientResult* self) {
    return static_cast<ClientResult*>(self->opaque)->ok;
}
std::int32_t Discord_ClientResult_ErrorCode(Discord_ClientResult* self) {
    return static_cast<ClientResult*>(self->opaque)->code;
}
// Deletes both the inner record and the Discord_ClientResult itself, because RunCallbacks
// allocated both with new.
void Discord_ClientResult_Drop(Discord_ClientResult* self) {
    std::lock_guard l(g_mutex);
    delete static_cast<ClientResult*>(self->opaque);
    delete self;
    --g.live_results;
}
// A null pointer is ignored and does not touch live_strings.
void Discord_Free(void* ptr) {
    if (!ptr) return;
    std::lock_guard l(g_mutex);
    std::free(ptr);
    --g.live_strings;
}
// Under the lock, decides whether and how to deliver the pending authorization. "approve" and
// "hold" succeed with the configured code and redirect URI, and any other deliverable mode fails
// with error_code and empty strings. The callback then runs after the lock is released, and the
// receiver owns the result and both strings.
void Discord_RunCallbacks() {
    Discord_Client_AuthorizationCallback cb = nullptr;
    Discord_ClientResult* result = nullptr;
    Discord_String code{}, uri{};
    void* user_data = nullptr;
    {
        std::lock_guard l(g_mutex);
        ++g.run_callbacks;
        // Returning here leaves the authorization pending, so a later call can still deliver it,
        // for example in "hold" once FakeSdk_Release has been called.
        if (!g.pending || g.mode == "never" || (g.mode == "hold" && !g.released)) return;
        const bool ok = g.mode == "approve" || g.mode == "hold";
        result = new Discord_ClientResult{new ClientResult{ok, ok ? 0 : g.error_code}};
        ++g.live_results;
        // Even a failure allocates empty strings, so the receiver frees the same two strings on
        // either outcome.
        code = ok ? make_string(g.code) : make_string("");
        uri = ok ? make_string(g.redirect_uri) : make_string("");
        cb = g.callback;
        user_data = g.user_data;
    }
    cb(result, code, uri, user_data);
    std::lock_guard l(g_mutex);
    // The context is released only after the callback returns, so user_data stays valid while the
    // callback uses it.
    release_pending();
}

}  // extern "C"
