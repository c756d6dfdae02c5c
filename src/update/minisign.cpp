/*
 * Parses minisign public key and signature files, each carried as base64 of the whole file, and
 * checks a streamed file against them with libsodium. Both parsers decode the outer base64, split
 * the result into lines, check comment prefixes and the two-byte algorithm tag, then copy key id,
 * key or signature bytes into fixed arrays. MinisignVerifier::start refuses a key id mismatch and
 * opens an unkeyed 64-byte BLAKE2b hash; update feeds bytes into it. finish, allowed once,
 * verifies the Ed25519 signature over the digest, then the global signature over signature plus
 * trusted comment, then that the trusted comment names the expected version.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tolvane {

namespace {

// The cap applies to every base64 text before decoding, both the outer file and each inner line.
constexpr std::size_t k_max_text = 4096;  // key and signature files are a few hundred bytes

bool sodium_ready() {
    // The function-local static runs sodium_init once, even across threads, and caches the
    // outcome; a non-negative result covers both first and repeated initialisation.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() > k_max_text) return std::nullopt;
    // The input length is enough room because base64 always decodes to fewer bytes than it has
    // characters.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so whitespace counts as invalid. With an end pointer
    // supplied, decoding may stop early at a character it cannot use, so the end check is what
    // refuses trailing text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    // The buffer shrinks to the bytes actually decoded.
    out.resize(len);
    return out;
}

// Lines of a decoded key or signature file; "\r\n" is accepted as well.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final '\n' adds no empty last line because the loop ends once start reaches the end.
    // Example: "a\nb\n" gives ["a","b"], while "a\n\nb" gives ["a","","b"].
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// substr clamps to the string, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The decoded file must have exactly two lines. The second decodes to 42 bytes: the "Ed" tag, an
// 8-byte key id and the 32-byte Ed25519 key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
    const Failure bad = fail("not a minisign public key");
    if (!sodium_ready()) return fail("libsodium unavailable");
    auto file = decode_base64(base64_text);
    if (!file) return bad;
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) return bad;
    auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// The decoded file must have exactly four lines. Line two decodes to 74 bytes: the "ED" tag, an
// 8-byte key id and a 64-byte signature. Line four is the 64-byte global signature, and line three
// the trusted comment.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
    const Failure bad = fail("not a prehashed minisign signature");
    if (!sodium_ready()) return fail("libsodium unavailable");
    auto file = decode_base64(base64_text);
    if (!file) return bad;
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    constexpr std::string_view k_trusted = "trusted comment: ";
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], k_trusted))
        return bad;
    auto sig = decode_base64(lines[1]);
    // "Ed" (the legacy form over the raw file) is refused on purpose.
    if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || (*sig)[1] != 'D') return bad;
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return bad;
    MinisignSignature s;
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    // Only the text after the prefix is stored, and finish verifies the global signature over
    // exactly this text.
    s.trusted_comment = lines[2].substr(k_trusted.size());
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// Splits on tabs and checks every field that starts with key. Example with key "version:":
// "timestamp:1\tversion:0.1.13" with value 0.1.13 is true. A second version field fails even when
// it repeats the same value, and no such field gives false.
bool trusted_comment_field_is(std::string_view trusted_comment, std::string_view key, std::string_view value) {
    bool named = false;
    std::size_t start = 0;
    while (true) {
        const auto tab = trusted_comment.find('\t', start);
        const std::string_view field =
            trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (starts_with(field, key)) {
            if (field.substr(key.size()) != value || named) return false;
            named = true;
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return named;
}

// Hides libsodium's hash state behind the header, together with the flag that makes finish a
// one-shot call.
struct MinisignVerifier::State {
    crypto_generichash_state hash;
    bool finished = false;
};

Result<std::unique_ptr<MinisignVerifier>> MinisignVerifier::start(const MinisignPublicKey& key,
                                                                  MinisignSignature signature) {
    if (!sodium_ready()) return fail("libsodium unavailable");
    if (key.key_id != signature.key_id) return fail("signed by another key");
    // A plain new is used because make_unique cannot reach the private constructor.
    std::unique_ptr<MinisignVerifier> v(new MinisignVerifier());
    v->m_state = std::make_unique<State>();
    v->m_key = key;
    v->m_signature = std::move(signature);
    // An unkeyed BLAKE2b at crypto_generichash_BYTES_MAX (64 bytes) gives the digest that
    // prehashed signatures sign.
    if (crypto_generichash_init(&v->m_state->hash, nullptr, 0, crypto_generichash_BYTES_MAX) != 0)
        return fail("hash start failed");
    return v;
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view bytes) {
    // Bytes are hashed in the order given; how the caller splits them into chunks does not change
    // the digest.
    crypto_generichash_update(&m_state->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status MinisignVerifier::finish(std::string_view version) {
    if (m_state->finished) return fail("already checked");
    // The flag is set before any check, so a second call fails even after a first one that failed.
    m_state->finished = true;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    if (crypto_generichash_final(&m_state->hash, digest, sizeof digest) != 0) return fail("hash failed");
    if (crypto_sign_verify_detached(m_signature.signature.data(), digest, sizeof digest, m_key.key.data()) != 0)
        return fail("file signature does not match");
    // The global message is the 64 signature bytes followed by the trusted comment without its
    // prefix.
    std::vector<unsigned char> global(m_signature.signature.begin(), m_signature.signature.end());
    global.insert(global.end(), m_signature.trusted_comment.begin(), m_signature.trusted_comment.end());
    if (crypto_sign_verify_detached(m_signature.global_signature.data(), global.data(), global.size(),
                                    m_key.key.data()) != 0)
        return fail("trusted comment signature does not match");
    // The version is judged only after the global signature has shown the comment is the one that
    // was signed.
    if (!trusted_comment_names_version(m_signature.trusted_comment, version))
        return fail("signature does not name this version");
    return {};
}

}  // namespace tolvane
