/*
 * Implements Sha256 over one OpenSSL digest context that the object owns: created and initialised
 * in the constructor, fed by update, freed in the destructor. Any OpenSSL failure aborts the
 * process instead of returning, so a caller never gets a partial digest.
 */
#include "base/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace tolvane {

namespace {
// OpenSSL's SHA-256 fails only when it cannot allocate; there is no sensible way on from there.
[[noreturn]] void digest_failed() {
    std::fputs("SHA-256: OpenSSL digest context failed\n", stderr);
    std::abort();
}
}  // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size()) != 1) digest_failed();
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size()) != 1) digest_failed();
}

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_ctx, d.data(), &len) != 1 || len != d.size()) digest_failed();
    // Starting the context again right after the final step lets the same object hash a new input
    // from empty.
    if (EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) digest_failed();
    return d;
}

}  // namespace tolvane
