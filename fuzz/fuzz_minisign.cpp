// Minisign files as a release carries them: the signature (base64 of the .minisig file),
// the public key (base64 of the .pub file) and the signed bytes, separated in the input by
// "\n--\n". Both files are also read here by the format's own rules, without the parser, and
// the verdict is worked out from that reading straight from the primitives (Ed25519 over
// the BLAKE2b-512 digest of the whole file, then over signature and trusted comment, and a
// comment whose only version field names the version). The parser must accept exactly the
// files the format allows and read them as written, so a well-signed input has to verify;
// the verifier, streamed in two pieces split where the input says and streamed whole, must
// reach the same verdict.
#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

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

// Standard padded base64, all of it; at most 4096 characters (the files are a few hundred).
std::optional<std::string> base64(std::string_view text) {
    if (text.empty() || text.size() > 4096) return std::nullopt;
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Lines end at "\n" (the last may lack it) and may carry one "\r" before it.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::string_view raw, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = std::uint8_t(raw[at + i]);
    return out;
}

struct ReadKey {
    std::string file;
    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 32> key;
};

// "untrusted comment:…" and base64 of "Ed", the key id and the 32-byte key.
std::optional<ReadKey> read_key(std::string_view text) {
    ReadKey k;
    auto file = base64(text);
    if (!file) return std::nullopt;
    k.file = std::move(*file);
    const auto l = lines(k.file);
    if (l.size() != 2 || l[0].rfind("untrusted comment:", 0) != 0) return std::nullopt;
    const auto raw = base64(l[1]);
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    k.key_id = bytes_at<8>(*raw, 2);
    k.key = bytes_at<32>(*raw, 10);
    return k;
}

struct ReadSignature {
    std::string file;
    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 64> signature;
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature;
};

// "untrusted comment:…", base64 of "ED" (prehashed), key id and signature, "trusted comment: "
// and its text, base64 of the 64-byte signature over signature and comment.
std::optional<ReadSignature> read_signature(std::string_view text) {
    ReadSignature s;
    auto file = base64(text);
    if (!file) return std::nullopt;
    s.file = std::move(*file);
    const auto l = lines(s.file);
    constexpr std::string_view k_trusted = "trusted comment: ";
    if (l.size() != 4 || l[0].rfind("untrusted comment:", 0) != 0 || l[2].rfind(k_trusted, 0) != 0) return std::nullopt;
    const auto raw = base64(l[1]);
    const auto global = base64(l[3]);
    if (!raw || raw->size() != 2 + 8 + 64 || raw->compare(0, 2, "ED") != 0 || !global || global->size() != 64)
        return std::nullopt;
    s.key_id = bytes_at<8>(*raw, 2);
    s.signature = bytes_at<64>(*raw, 10);
    s.trusted_comment = std::string(l[2].substr(k_trusted.size()));
    s.global_signature = bytes_at<64>(*global, 0);
    return s;
}

bool expected_verdict(const ReadKey& key, const ReadSignature& signature, std::string_view file) {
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

// The seed "valid": a release signed for 0.1.13. Whatever the inputs, this one must verify,
// so a parser or verifier that refuses everything cannot pass.
constexpr std::string_view k_known_valid =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTTnRYYjAvSFNXanNnWkV1UjJyVkNEZk8vU20xSWlwaG82dnVvbzdyakZNcitGbHRla1hTcjc2KzR3R0RXZFdoMVpYNjdqTVhUTEJmaDhqS0NIVEd0bXFDSmNaZnBMYlE4PQp0cnVzdGVkIGNvbW1lbnQ6IHZlcnNpb246MC4xLjEzCWZpbGU6dG9sdmFuZS0wLjEuMTMucnVuCmpjYjNDTGJQVFoySDRrYS95T09rVWdyTHJFcTB5cGJBZkMvdjRsVlhKcDlKbVA1eHVHbjNPZ2o5allOakkwVnplN3JoMkorc3lES0ZIbkM4TmRUZEFBPT0K\n--\n"
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEU5Njc0RkNGNDc2QjU4RApSV1NOdFhiMC9IU1dqcGVmckRSSnZLcjllVDRuRU5MTGhXNFFDWjF4eVVURVdySzhEMlhma1BYVwo=\n--\n"
    "installer bytes\n";

// The verdict for one input, after every check on the way.
bool check(std::string_view input) {
    const auto [signature_text, rest] = fuzzing::split_once(input, "\n--\n");
    const auto [key_text, file] = fuzzing::split_once(rest, "\n--\n");

    auto signature = parse_minisign_signature(signature_text);
    auto key = parse_minisign_public_key(key_text);
    const auto read_sig = read_signature(signature_text);
    const auto read_pub = read_key(key_text);
    TOLVANE_FUZZ_CHECK(bool(signature) == bool(read_sig));
    TOLVANE_FUZZ_CHECK(bool(key) == bool(read_pub));
    if (!signature) TOLVANE_FUZZ_CHECK(!signature.error().empty());
    if (!key) TOLVANE_FUZZ_CHECK(!key.error().empty());
    if (signature) {
        TOLVANE_FUZZ_CHECK(signature->key_id == read_sig->key_id && signature->signature == read_sig->signature);
        TOLVANE_FUZZ_CHECK(signature->trusted_comment == read_sig->trusted_comment);
        TOLVANE_FUZZ_CHECK(signature->global_signature == read_sig->global_signature);
        TOLVANE_FUZZ_CHECK(trusted_comment_names_version(read_sig->trusted_comment, k_checked_version) ==
                           comment_names_only(read_sig->trusted_comment, k_checked_version));
    }
    if (key) TOLVANE_FUZZ_CHECK(key->key_id == read_pub->key_id && key->key == read_pub->key);
    if (!signature || !key) return false;

    const bool expected = expected_verdict(*read_pub, *read_sig, file);

    auto split = MinisignVerifier::start(*key, *signature);
    auto whole = MinisignVerifier::start(*key, *signature);
    TOLVANE_FUZZ_CHECK(bool(split) == (key->key_id == signature->key_id));
    TOLVANE_FUZZ_CHECK(bool(whole) == bool(split));
    if (!split) return false;
    // Where the bytes are cut comes from the input, so every cut gets tried.
    const std::size_t cut = file.empty() ? 0 : std::size_t(std::uint8_t(file.back())) * 131 % (file.size() + 1);
    (*split)->update(file.substr(0, cut));
    (*split)->update(file.substr(cut));
    (*whole)->update(file);
    const bool split_ok = bool((*split)->finish(k_checked_version));
    const bool whole_ok = bool((*whole)->finish(k_checked_version));
    TOLVANE_FUZZ_CHECK(split_ok == expected);
    TOLVANE_FUZZ_CHECK(whole_ok == expected);
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) std::abort();
    static const bool known_valid_verifies = check(k_known_valid);
    TOLVANE_FUZZ_CHECK(known_valid_verifies);
    (void)check(fuzzing::as_text(data, size));
    return 0;
}
