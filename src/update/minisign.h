#pragma once
// Checking minisign signatures with libsodium. Only prehashed signatures ("ED": Ed25519
// over the BLAKE2b-512 digest of the file) are accepted; the file is hashed as it streams
// in, so it never has to be read back.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvane {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the whole public key file (comment line and key line) in standard base64, as
// the build carries it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// `text` is the whole signature file in standard base64, as a release manifest carries it.
// Refuses legacy (non-prehashed) signatures.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

// True when one tab-separated field of the trusted comment is exactly `key` + `value` and
// no other field starts with `key`.
bool trusted_comment_field_is(std::string_view trusted_comment, std::string_view key, std::string_view value);
inline bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
    return trusted_comment_field_is(trusted_comment, "version:", version);
}

// Hashes a file as it arrives and checks it at the end against a signature made by `key`.
class MinisignVerifier {
public:
    // Fails when the signature was made by another key.
    static Result<std::unique_ptr<MinisignVerifier>> start(const MinisignPublicKey& key, MinisignSignature signature);
    ~MinisignVerifier();
    void update(std::string_view bytes);
    // Checks the file signature, the global signature over signature and trusted comment,
    // and that the trusted comment names `version`. Call once.
    Status finish(std::string_view version);

private:
    MinisignVerifier() = default;
    struct State;
    std::unique_ptr<State> m_state;
    MinisignPublicKey m_key;
    MinisignSignature m_signature;
};

}  // namespace tolvane
