// SHA-256 through Windows CNG (BCrypt): Windows builds carry no OpenSSL.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "base/sha256.h"

namespace tolvane {

struct BcryptSha256 {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// CNG's SHA-256 fails only when it cannot allocate; there is no sensible way on from there.
[[noreturn]] void digest_failed() {
    std::fputs("SHA-256: CNG hash failed\n", stderr);
    std::abort();
}

bool ok(NTSTATUS s) { return s >= 0; }

// Opened once and kept for the life of the process; CNG providers are safe to share
// between threads.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (!ok(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) digest_failed();
        return a;
    }();
    return algorithm;
}

BCRYPT_HASH_HANDLE new_hash() {
    BCRYPT_HASH_HANDLE h = nullptr;
    // No object buffer given: CNG allocates the hash state itself.
    if (!ok(::BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, 0))) digest_failed();
    return h;
}

void feed(BCRYPT_HASH_HANDLE h, const void* data, std::size_t size) {
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : ULONG(size);
        if (!ok(::BCryptHashData(h, p, chunk, 0))) digest_failed();
        p += chunk;
        size -= chunk;
    }
}

}  // namespace

Sha256::Sha256() : m_ctx(new BcryptSha256{new_hash()}) {}

Sha256::~Sha256() {
    if (m_ctx->hash) ::BCryptDestroyHash(m_ctx->hash);
    delete m_ctx;
}

void Sha256::update(std::span<const std::uint8_t> bytes) { feed(m_ctx->hash, bytes.data(), bytes.size()); }

void Sha256::update(std::string_view bytes) { feed(m_ctx->hash, bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    if (!ok(::BCryptFinishHash(m_ctx->hash, d.data(), ULONG(d.size()), 0))) digest_failed();
    // A finished CNG hash cannot take more data: start a fresh one.
    ::BCryptDestroyHash(m_ctx->hash);
    m_ctx->hash = nullptr;
    m_ctx->hash = new_hash();
    return d;
}

}  // namespace tolvane
