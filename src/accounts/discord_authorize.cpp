/*
 * Runs a Discord OAuth2 authorization with PKCE through the Social SDK, which is loaded at run
 * time from the program's folder. authorize_with_discord parses the client id, then on a worker
 * thread resolves the SDK's entry points and calls tolvane_discord_authorize. That function builds
 * the request, starts it and pumps SDK callbacks until on_authorized fills a shared ResultHolder
 * or the wait limit passes. The returned status selects either the three grant texts, checked
 * again for a NUL, emptiness and UTF-8, or a message for the player.
 */
#include "accounts/discord_authorize.h"

#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "accounts/display_name.h"
#include "platform/program_library.h"

namespace tolvane {

namespace {

using std::chrono::milliseconds;

constexpr const char* k_cannot_start = "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ";
constexpr const char* k_worker_died = "Discord Social SDK หยุดทำงานระหว่างยืนยันบัญชี";

// Shared between the waiting loop and the callback context, so a callback arriving after the loop
// has returned on timeout still writes into live memory; status stays -1 until the first result is
// recorded.
struct ResultHolder {
    std::int32_t status = -1;  // pending
    DiscordGrant grant{};
};

// Owned by the SDK from Discord_Client_Authorize until it calls release_context.
struct CallbackContext {
    std::shared_ptr<ResultHolder> holder;
    Discord_AuthorizationCodeVerifier verifier;
    DiscordSdk sdk;  // a copy: the context may outlive the caller's table
};

// Copies 1..max bytes plus a NUL; false when the text is empty or too long.
bool copy_text(char* dest, std::size_t max, const std::uint8_t* src, std::size_t size) {
    // Callers pass the buffer size minus one as max, so for code[513] up to 512 bytes fit and the
    // NUL lands at index 512 at most.
    if (size < 1 || size > max || !src) return false;
    std::memcpy(dest, src, size);
    dest[size] = '\0';
    return true;
}

// Runs inside RunCallbacks on the waiting thread. Only the first result is recorded, but every
// call still drops the result and frees both strings.
void on_authorized(Discord_ClientResult* result, Discord_String code, Discord_String redirect_uri, void* user_data) {
    auto* ctx = static_cast<CallbackContext*>(user_data);
    const DiscordSdk& sdk = ctx->sdk;
    ResultHolder& h = *ctx->holder;
    if (h.status == -1) {
        if (sdk.ClientResult_Successful(result)) {
            Discord_String verifier{};
            // The verifier text comes from the context's own clone, which lives until
            // release_context, not from the caller's verifier.
            sdk.AuthorizationCodeVerifier_Verifier(&ctx->verifier, &verifier);
            const bool code_ok = copy_text(h.grant.code, sizeof h.grant.code - 1, code.ptr, code.size);
            const bool verifier_ok =
                copy_text(h.grant.verifier, sizeof h.grant.verifier - 1, verifier.ptr, verifier.size);
            const bool uri_ok =
                copy_text(h.grant.redirect_uri, sizeof h.grant.redirect_uri - 1, redirect_uri.ptr, redirect_uri.size);
            // Any field that is empty or too long makes the whole grant unusable rather than
            // partly filled.
            h.status = code_ok && verifier_ok && uri_ok ? k_grant_ok : k_grant_unusable;
            sdk.Free(verifier.ptr);
        } else {
            h.grant.error = sdk.ClientResult_ErrorCode(result);
            h.status = k_grant_sdk_failed;
        }
    }
    sdk.ClientResult_Drop(result);
    sdk.Free(code.ptr);
    sdk.Free(redirect_uri.ptr);
}

// Called by the SDK once it is done with the context; it drops the cloned verifier and frees the
// context allocated in tolvane_discord_authorize.
void release_context(void* user_data) {
    auto* ctx = static_cast<CallbackContext*>(user_data);
    ctx->sdk.AuthorizationCodeVerifier_Drop(&ctx->verifier);
    delete ctx;
}

template <class Fn>
bool resolve(const platform::ProgramLibrary& lib, const char* name, Fn& out) {
    // The symbol's address is cast to the exact function pointer type of the matching DiscordSdk
    // field; a missing symbol leaves null and fails.
    out = reinterpret_cast<Fn>(lib.symbol(name));
    return out != nullptr;
}

}  // namespace

std::int32_t tolvane_discord_authorize(const DiscordSdk& sdk, std::uint64_t client_id, DiscordGrant* out,
                                       milliseconds wait_limit) {
    auto holder = std::make_shared<ResultHolder>();

    Discord_Client client{};
    Discord_AuthorizationCodeVerifier verifier{};
    Discord_AuthorizationArgs args{};
    sdk.Client_Init(&client);
    sdk.Client_CreateAuthorizationCodeVerifier(&client, &verifier);
    sdk.AuthorizationArgs_Init(&args);
    sdk.AuthorizationArgs_SetClientId(&args, client_id);

    Discord_String defaults{};
    sdk.Client_GetDefaultPresenceScopes(&defaults);
    // A null pointer from the SDK is read as zero length, so the scopes then hold only the
    // appended ones.
    std::string scopes(reinterpret_cast<const char*>(defaults.ptr), defaults.ptr ? defaults.size : 0);
    sdk.Free(defaults.ptr);
    scopes += " identify guilds.members.read";
    sdk.AuthorizationArgs_SetScopes(&args, Discord_String{reinterpret_cast<std::uint8_t*>(scopes.data()), scopes.size()});

    Discord_AuthorizationCodeChallenge challenge{};
    sdk.AuthorizationCodeVerifier_Challenge(&verifier, &challenge);
    sdk.AuthorizationArgs_SetCodeChallenge(&args, &challenge);
    sdk.AuthorizationCodeChallenge_Drop(&challenge);

    // The context gets its own verifier clone and holder reference because the SDK keeps it past
    // this function's return, for example after a timeout.
    auto* ctx = new CallbackContext{holder, {}, sdk};
    sdk.AuthorizationCodeVerifier_Clone(&ctx->verifier, &verifier);
    Discord_AuthorizationArgs args_copy{};
    sdk.AuthorizationArgs_Clone(&args_copy, &args);
    // Completion arrives through on_authorized, which writes into the holder shared with the loop
    // below.
    sdk.Client_Authorize(&client, &args_copy, on_authorized, release_context, ctx);

    const auto release_all = [&] {
        sdk.AuthorizationArgs_Drop(&args);
        sdk.AuthorizationCodeVerifier_Drop(&verifier);
        sdk.Client_Drop(&client);
    };

    // The deadline is checked before each pump, so the call blocks for at most the wait limit plus
    // one RunCallbacks and one 10 ms sleep.
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline && holder->status == -1) {
            // After the abort only the caller-side handles are released; the context stays with
            // the SDK, and a late callback writes only into the holder.
            sdk.Client_AbortAuthorize(&client);
            release_all();
            return k_grant_timed_out;
        }
        sdk.RunCallbacks();
        if (holder->status != -1) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    *out = holder->grant;
    const std::int32_t status = holder->status;
    release_all();
    return status;
}

Result<DiscordSdk> load_discord_sdk(const std::filesystem::path& program_dir) {
    auto lib = platform::load_program_library(program_dir, k_discord_sdk_file);
    if (!lib) return lib.failure();
    const platform::ProgramLibrary& l = *lib.value();
    DiscordSdk s;
    // Resolution stops at the first missing entry point because && short-circuits, and the error
    // does not name which one.
    const bool all = resolve(l, "Discord_Client_Init", s.Client_Init) && resolve(l, "Discord_Client_Drop", s.Client_Drop) &&
                     resolve(l, "Discord_Client_CreateAuthorizationCodeVerifier", s.Client_CreateAuthorizationCodeVerifier) &&
                     resolve(l, "Discord_Client_GetDefaultPresenceScopes", s.Client_GetDefaultPresenceScopes) &&
                     resolve(l, "Discord_Client_Authorize", s.Client_Authorize) &&
                     resolve(l, "Discord_Client_AbortAuthorize", s.Client_AbortAuthorize) &&
                     resolve(l, "Discord_AuthorizationArgs_Init", s.AuthorizationArgs_Init) &&
                     resolve(l, "Discord_AuthorizationArgs_Drop", s.AuthorizationArgs_Drop) &&
                     resolve(l, "Discord_AuthorizationArgs_Clone", s.AuthorizationArgs_Clone) &&
                     resolve(l, "Discord_AuthorizationArgs_SetClientId", s.AuthorizationArgs_SetClientId) &&
                     resolve(l, "Discord_AuthorizationArgs_SetScopes", s.AuthorizationArgs_SetScopes) &&
                     resolve(l, "Discord_AuthorizationArgs_SetCodeChallenge", s.AuthorizationArgs_SetCodeChallenge) &&
                     resolve(l, "Discord_AuthorizationCodeVerifier_Challenge", s.AuthorizationCodeVerifier_Challenge) &&
                     resolve(l, "Discord_AuthorizationCodeVerifier_Clone", s.AuthorizationCodeVerifier_Clone) &&
                     resolve(l, "Discord_AuthorizationCodeVerifier_Verifier", s.AuthorizationCodeVerifier_Verifier) &&
                     resolve(l, "Discord_AuthorizationCodeVerifier_Drop", s.AuthorizationCodeVerifier_Drop) &&
                     resolve(l, "Discord_AuthorizationCodeChallenge_Drop", s.AuthorizationCodeChallenge_Drop) &&
                     resolve(l, "Discord_ClientResult_Successful", s.ClientResult_Successful) &&
                     resolve(l, "Discord_ClientResult_ErrorCode", s.ClientResult_ErrorCode) &&
                     resolve(l, "Discord_ClientResult_Drop", s.ClientResult_Drop) &&
                     resolve(l, "Discord_Free", s.Free) && resolve(l, "Discord_RunCallbacks", s.RunCallbacks);
    if (!all) return fail("the Discord Social SDK library lacks an entry point");
    return s;
}

Result<DiscordAuthorization> authorize_with_discord(const std::filesystem::path& program_dir,
                                                    std::string_view client_id, milliseconds wait_limit) {
    // from_chars rejects text that is empty, starts with a non-digit or overflows 64 bits, and the
    // end check rejects trailing text, so "123" gives 123 but "123x" or "-1" fails.
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(client_id.data(), client_id.data() + client_id.size(), id);
    if (client_id.empty() || ec != std::errc() || end != client_id.data() + client_id.size()) return fail(k_cannot_start);

    struct Outcome {
        // This default status is what the worker returns when the SDK library cannot be loaded,
        // and the switch maps it to k_cannot_start.
        std::int32_t status = k_grant_unusable;
        DiscordGrant grant{};
    };
    std::future<Outcome> worker;
    try {
        // The lambda copies program_dir, id and wait_limit because it runs on its own thread; the
        // calling thread then blocks in get until it finishes.
        worker = std::async(std::launch::async, [program_dir, id, wait_limit] {
            Outcome o;
            std::memset(&o.grant, 0, sizeof o.grant);
            auto sdk = load_discord_sdk(program_dir);
            if (!sdk) return o;  // no library beside the program: cannot start
            o.status = tolvane_discord_authorize(sdk.value(), id, &o.grant, wait_limit);
            return o;
        });
    } catch (...) {
        return fail(k_worker_died);
    }
    Outcome o;
    try {
        o = worker.get();
    } catch (...) {
        return fail(k_worker_died);
    }

    switch (o.status) {
        case k_grant_ok: {
            DiscordAuthorization a;
            // Each buffer must hold a NUL within its size, and the text before it must be
            // non-empty valid UTF-8.
            const auto text = [](const char* buf, std::size_t size, std::string& into) {
                const void* nul = std::memchr(buf, '\0', size);
                if (!nul) return false;
                into.assign(buf, static_cast<const char*>(nul));
                return !into.empty() && is_valid_utf8(into);
            };
            if (!text(o.grant.code, sizeof o.grant.code, a.code) ||
                !text(o.grant.verifier, sizeof o.grant.verifier, a.verifier) ||
                !text(o.grant.redirect_uri, sizeof o.grant.redirect_uri, a.redirect_uri))
                return fail("Discord ส่งข้อมูลการยืนยันไม่ครบ");
            return a;
        }
        case k_grant_sdk_failed:
            return fail("Discord Social SDK ยืนยันบัญชีไม่สำเร็จ (" + std::to_string(o.grant.error) + ")");
        case k_grant_timed_out:
            return fail("หมดเวลารอกดอนุญาตใน Discord");
        default:
            return fail(k_cannot_start);
    }
}

}  // namespace tolvane
