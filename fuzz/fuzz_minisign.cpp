// Minisign files as a release carries them: the signature (base64 of the .minisig file),
// the public key (base64 of the .pub file) and the signed bytes, separated in the input by
// "\n--\n". Whatever parses is checked three ways that must agree: streamed in two pieces
// split where the input says, streamed whole, and worked out here straight from the
// primitives (Ed25519 over the BLAKE2b-512 digest of the whole file, then over signature
// and trusted comment, and a comment whose only version field names the version).
#include <sodium.h>

#include "fuzz_support.h"
#include "update/minisign.h"

using namespace tolvane;

namespace {

constexpr std::string_view k_checked_version = "0.1.13";

bool comment_names_only(std::string_view comment, std::string_view version) {
    int named = 0, others = 0;
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        if (field.rfind("version:", 0) == 0) (field.substr(8) == version ? named : others) += 1;
        start = end + 1;
    }
    return named == 1 && others == 0;
}

bool expected_verdict(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view file) {
    if (key.key_id != signature.key_id) return false;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data()) != 0) return false;
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return false;
    return comment_names_only(signature.trusted_comment, k_checked_version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) std::abort();
    const auto [signature_text, rest] = fuzzing::split_once(fuzzing::as_text(data, size), "\n--\n");
    const auto [key_text, file] = fuzzing::split_once(rest, "\n--\n");

    auto signature = parse_minisign_signature(signature_text);
    auto key = parse_minisign_public_key(key_text);
    if (!signature) TOLVANE_FUZZ_CHECK(!signature.error().empty());
    if (!key) TOLVANE_FUZZ_CHECK(!key.error().empty());
    if (!signature || !key) return 0;

    TOLVANE_FUZZ_CHECK(trusted_comment_names_version(signature->trusted_comment, k_checked_version) ==
                       comment_names_only(signature->trusted_comment, k_checked_version));
    const bool expected = expected_verdict(*key, *signature, file);

    auto split = MinisignVerifier::start(*key, *signature);
    auto whole = MinisignVerifier::start(*key, *signature);
    TOLVANE_FUZZ_CHECK(bool(split) == (key->key_id == signature->key_id));
    TOLVANE_FUZZ_CHECK(bool(whole) == bool(split));
    if (!split) return 0;
    // Where the bytes are cut comes from the input, so every cut gets tried.
    const std::size_t cut = file.empty() ? 0 : std::size_t(std::uint8_t(file.back())) * 131 % (file.size() + 1);
    (*split)->update(file.substr(0, cut));
    (*split)->update(file.substr(cut));
    (*whole)->update(file);
    const bool split_ok = bool((*split)->finish(k_checked_version));
    const bool whole_ok = bool((*whole)->finish(k_checked_version));
    TOLVANE_FUZZ_CHECK(split_ok == expected);
    TOLVANE_FUZZ_CHECK(whole_ok == expected);
    return 0;
}
