/*
 * Declares the Social SDK entry points as plain C function-pointer types and gathers them in
 * DiscordSdk, so they can be filled from the loaded library instead of linked. Every handle is
 * caller-owned storage of one pointer: an Init, Create or Challenge call fills it, and the
 * matching Drop releases it. One authorization flows from a client to a code verifier, from the
 * verifier to its challenge, and into the authorization args along with the client id and scopes.
 * The args then go to Client_Authorize, whose callback receives the result and the code.
 */
#pragma once
// Our own declarations of the Discord Social SDK's C entry points that authorization
// uses, written from what passes through them. Handles are opaque one-pointer records
// that the SDK fills in; texts come back as (pointer, size) and are released with
// Discord_Free.
#include <cstddef>
#include <cstdint>

extern "C" {

// Filled by Client_Init and released by Client_Drop; the verifier and authorization calls all take
// this handle as `self`.
struct Discord_Client {
    void* opaque;
};
struct Discord_AuthorizationArgs {
    void* opaque;
};
struct Discord_AuthorizationCodeVerifier {
    void* opaque;
};
struct Discord_AuthorizationCodeChallenge {
    void* opaque;
};
// Arrives in the authorization callback; its success and error code are read through
// ClientResult_Successful and ClientResult_ErrorCode before ClientResult_Drop releases it.
struct Discord_ClientResult {
    void* opaque;
};
// The length is carried in `size`, so code taking these texts should copy `size` bytes from `ptr`
// rather than look for a terminator.
struct Discord_String {
    std::uint8_t* ptr;
    std::size_t size;
};

// The callback of Discord_Client_Authorize: the result, the code and the redirect URI
// belong to the callback, which must drop and free them.
typedef void (*Discord_Client_AuthorizationCallback)(Discord_ClientResult* result, Discord_String code,
                                                      Discord_String redirect_uri, void* user_data);
// Receives the `user_data` that was passed to Client_Authorize, not a pointer owned by the SDK.
typedef void (*Discord_FreeFn)(void* user_data);

typedef void (*Discord_Client_Init_Fn)(Discord_Client* self);
typedef void (*Discord_Client_Drop_Fn)(Discord_Client* self);
typedef void (*Discord_Client_CreateAuthorizationCodeVerifier_Fn)(Discord_Client* self,
                                                                   Discord_AuthorizationCodeVerifier* out);
// Writes into `out` a string that belongs to the caller and is released through Discord_Free.
typedef void (*Discord_Client_GetDefaultPresenceScopes_Fn)(Discord_String* out);
// Ownership of `args` passes to the SDK; the context is released through `free_fn`
// once the SDK no longer needs it.
typedef void (*Discord_Client_Authorize_Fn)(Discord_Client* self, Discord_AuthorizationArgs* args,
                                            Discord_Client_AuthorizationCallback callback, Discord_FreeFn free_fn,
                                            void* user_data);
// Takes only the client, so it applies to whatever authorization that client has in progress.
typedef void (*Discord_Client_AbortAuthorize_Fn)(Discord_Client* self);
typedef void (*Discord_AuthorizationArgs_Init_Fn)(Discord_AuthorizationArgs* self);
typedef void (*Discord_AuthorizationArgs_Drop_Fn)(Discord_AuthorizationArgs* self);
// Fills `self` from `other`; both are handles, so the copy needs its own AuthorizationArgs_Drop.
typedef void (*Discord_AuthorizationArgs_Clone_Fn)(Discord_AuthorizationArgs* self,
                                                   const Discord_AuthorizationArgs* other);
// The id is taken as a number here, while DiscordEndpoints keeps the app id as decimal text, so
// that text has to be converted before it is set.
typedef void (*Discord_AuthorizationArgs_SetClientId_Fn)(Discord_AuthorizationArgs* self, std::uint64_t value);
typedef void (*Discord_AuthorizationArgs_SetScopes_Fn)(Discord_AuthorizationArgs* self, Discord_String value);
typedef void (*Discord_AuthorizationArgs_SetCodeChallenge_Fn)(Discord_AuthorizationArgs* self,
                                                              const Discord_AuthorizationCodeChallenge* value);
// Fills `out` with a challenge handle of its own, which AuthorizationCodeChallenge_Drop releases.
typedef void (*Discord_AuthorizationCodeVerifier_Challenge_Fn)(Discord_AuthorizationCodeVerifier* self,
                                                               Discord_AuthorizationCodeChallenge* out);
typedef void (*Discord_AuthorizationCodeVerifier_Clone_Fn)(Discord_AuthorizationCodeVerifier* self,
                                                           const Discord_AuthorizationCodeVerifier* other);
// The verifier text comes back through `out` as a caller-owned string.
typedef void (*Discord_AuthorizationCodeVerifier_Verifier_Fn)(Discord_AuthorizationCodeVerifier* self,
                                                              Discord_String* out);
typedef void (*Discord_AuthorizationCodeVerifier_Drop_Fn)(Discord_AuthorizationCodeVerifier* self);
typedef void (*Discord_AuthorizationCodeChallenge_Drop_Fn)(Discord_AuthorizationCodeChallenge* self);
// Meaningful only while the result is alive, that is, before ClientResult_Drop.
typedef bool (*Discord_ClientResult_Successful_Fn)(Discord_ClientResult* self);
typedef std::int32_t (*Discord_ClientResult_ErrorCode_Fn)(Discord_ClientResult* self);
typedef void (*Discord_ClientResult_Drop_Fn)(Discord_ClientResult* self);
// Not the same as Discord_FreeFn: this one releases SDK memory such as a Discord_String's `ptr`,
// while that one releases a context that the caller owns.
typedef void (*Discord_Free_Fn)(void* ptr);
typedef void (*Discord_RunCallbacks_Fn)();

}  // extern "C"

namespace tolvane {

// The SDK's entry points, resolved by name from the loaded library.
struct DiscordSdk {
    // Every entry starts null, so a name that was not resolved stays null and must be checked
    // before it is called.
    Discord_Client_Init_Fn Client_Init = nullptr;
    Discord_Client_Drop_Fn Client_Drop = nullptr;
    Discord_Client_CreateAuthorizationCodeVerifier_Fn Client_CreateAuthorizationCodeVerifier = nullptr;
    Discord_Client_GetDefaultPresenceScopes_Fn Client_GetDefaultPresenceScopes = nullptr;
    Discord_Client_Authorize_Fn Client_Authorize = nullptr;
    Discord_Client_AbortAuthorize_Fn Client_AbortAuthorize = nullptr;
    Discord_AuthorizationArgs_Init_Fn AuthorizationArgs_Init = nullptr;
    Discord_AuthorizationArgs_Drop_Fn AuthorizationArgs_Drop = nullptr;
    Discord_AuthorizationArgs_Clone_Fn AuthorizationArgs_Clone = nullptr;
    Discord_AuthorizationArgs_SetClientId_Fn AuthorizationArgs_SetClientId = nullptr;
    Discord_AuthorizationArgs_SetScopes_Fn AuthorizationArgs_SetScopes = nullptr;
    Discord_AuthorizationArgs_SetCodeChallenge_Fn AuthorizationArgs_SetCodeChallenge = nullptr;
    Discord_AuthorizationCodeVerifier_Challenge_Fn AuthorizationCodeVerifier_Challenge = nullptr;
    Discord_AuthorizationCodeVerifier_Clone_Fn AuthorizationCodeVerifier_Clone = nullptr;
    Discord_AuthorizationCodeVerifier_Verifier_Fn AuthorizationCodeVerifier_Verifier = nullptr;
    Discord_AuthorizationCodeVerifier_Drop_Fn AuthorizationCodeVerifier_Drop = nullptr;
    Discord_AuthorizationCodeChallenge_Drop_Fn AuthorizationCodeChallenge_Drop = nullptr;
    Discord_ClientResult_Successful_Fn ClientResult_Successful = nullptr;
    Discord_ClientResult_ErrorCode_Fn ClientResult_ErrorCode = nullptr;
    Discord_ClientResult_Drop_Fn ClientResult_Drop = nullptr;
    Discord_Free_Fn Free = nullptr;
    Discord_RunCallbacks_Fn RunCallbacks = nullptr;
};

}  // namespace tolvane
