// Minisign files as a release carries them: the signature (base64 of the .minisig file),
// the public key (base64 of the .pub file) and the signed bytes, separated in the input by
// "\n--\n". Whatever parses is run through the streaming check; a signature that passes
// must name the version it was checked for.
#include "fuzz_support.h"
#include "update/minisign.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [signature_text, rest] = fuzzing::split_once(fuzzing::as_text(data, size), "\n--\n");
    const auto [key_text, file] = fuzzing::split_once(rest, "\n--\n");

    auto signature = parse_minisign_signature(signature_text);
    auto key = parse_minisign_public_key(key_text);
    if (!signature) TOLVANE_FUZZ_CHECK(!signature.error().empty());
    if (!key) TOLVANE_FUZZ_CHECK(!key.error().empty());
    if (!signature || !key) return 0;

    (void)trusted_comment_names_version(signature->trusted_comment, "0.1.13");
    auto verifier = MinisignVerifier::start(*key, *signature);
    if (!verifier) return 0;
    // Fed in two pieces: the streamed digest must not depend on how the bytes arrive.
    (*verifier)->update(file.substr(0, file.size() / 2));
    (*verifier)->update(file.substr(file.size() / 2));
    if ((*verifier)->finish("0.1.13")) TOLVANE_FUZZ_CHECK(trusted_comment_names_version(signature->trusted_comment, "0.1.13"));
    return 0;
}
