#pragma once
// Checks a key storage's signature apart from the storage itself, with BCrypt's import of
// the exported public blob.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdint>

#include "base/sha256.h"

namespace tolvane::test {

// Verifies r||s over `digest` with the exported ECCPUBLICBLOB.
inline bool verifies(const std::array<std::uint8_t, 72>& blob, const Sha256Digest& digest,
                     const std::array<std::uint8_t, 64>& signature) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) return false;
    BCRYPT_KEY_HANDLE key = nullptr;
    bool ok = ::BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, const_cast<PUCHAR>(blob.data()),
                                    ULONG(blob.size()), 0) >= 0;
    if (ok)
        ok = ::BCryptVerifySignature(key, nullptr, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
                                     const_cast<PUCHAR>(signature.data()), ULONG(signature.size()), 0) >= 0;
    if (key) ::BCryptDestroyKey(key);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

}  // namespace tolvane::test
