// Key storage through NCrypt: a persisted P-256 key is created, exported, used to sign,
// reopened by name and checked against its exported public half with BCrypt.
#include <windows.h>
#include <bcrypt.h>
#include <ncrypt.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "base/sha256.h"
#include "platform/key_storage.h"
#include "platform/windows/wide.h"
#include "ecdsa_verify.h"
#include "under_wine.h"

using namespace tolvane;
using namespace tolvane::platform;
using tolvane::test::verifies;
using tolvane::test::under_wine;

namespace {

// Formats an NCrypt status as "0x" plus eight upper-case hex digits so failures print as the
// familiar code; the 16-byte buffer holds those ten characters and the terminator.
std::string hex(SecurityStatus s) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(s));
    return b;
}

// The four answers with which the platform provider says there is no usable TPM: the
// device key falls back to the software provider on these and on nothing else. Every
// supported Windows ships the platform provider, so "no such provider" comes from Wine only.
bool is_no_tpm(SecurityStatus s) {
    return s == 0x80090029 || s == 0x80090030 || s == 0x80090035 || s == 0x80290401;
}

// Deletes the test key from the software provider whatever the test's outcome.
struct DeleteKey {
    std::wstring name;
    // Runs at scope end, including when an ASSERT returns early, so a half-made key is still
    // removed; a key that was never created fails NCryptOpenKey and nothing is deleted.
    ~DeleteKey() {
        NCRYPT_PROV_HANDLE prov = 0;
        if (::NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) != 0) return;
        NCRYPT_KEY_HANDLE key = 0;
        if (::NCryptOpenKey(prov, &key, name.c_str(), 0, NCRYPT_SILENT_FLAG) == 0) ::NCryptDeleteKey(key, 0);
        ::NCryptFreeObject(prov);
    }
};

}  // namespace

TEST(WindowsKeyStorage, PlatformProviderOpensOrSaysThereIsNoTpm) {
    auto storage = make_host_key_storage(std::nullopt);
    std::unique_ptr<StorageProvider> prov;
    const SecurityStatus s = storage->open_storage_provider(k_platform_crypto_provider, 0, prov);
    if (s == k_key_ok) {
        EXPECT_TRUE(prov);
        std::unique_ptr<StorageProvider> bogus;
        // Wine opens any provider name, so success there proves nothing about a TPM; on real
        // Windows success simply ends the test.
        if (storage->open_storage_provider("No Such Key Storage Provider", 0, bogus) == k_key_ok && under_wine())
            GTEST_SKIP() << "this NCrypt opens any provider name (Wine), so opening says nothing about a TPM; "
                            "a Windows machine with and without a TPM must run this";
        return;
    }
    if ((s == k_nte_prov_dll_not_found || s == 0x80090013 /* NTE_BAD_PROV_TYPE */) && under_wine())
        GTEST_SKIP() << "no platform crypto provider at all here (" << hex(s)
                     << ", Wine); a Windows machine with and without a TPM must run this";
    // Any other failure from the platform provider would stop the software fallback, so it must be
    // one of the recognised no-TPM codes.
    EXPECT_TRUE(is_no_tpm(s)) << hex(s) << " would end sign-in instead of falling back to the software key";
    EXPECT_FALSE(prov);
}

TEST(WindowsKeyStorage, UnknownProviderIsRefused) {
    auto storage = make_host_key_storage(std::nullopt);
    std::unique_ptr<StorageProvider> prov;
    // A byte 0xFF can never occur in UTF-8, so this name has no wide form and must come back as an
    // invalid-parameter status with no provider.
    EXPECT_EQ(storage->open_storage_provider("bad\xFF", 0, prov), k_nte_invalid_parameter);
    EXPECT_FALSE(prov);
    const SecurityStatus s = storage->open_storage_provider("No Such Key Storage Provider", 0, prov);
    if (s == k_key_ok && under_wine())
        GTEST_SKIP() << "this NCrypt opens any provider name (Wine); real Windows must run this";
    EXPECT_NE(s, k_key_ok);
    EXPECT_FALSE(prov);
}

TEST(WindowsKeyStorage, SoftwareKeyPersistsExportsAndSignsRawRS) {
    auto storage = make_host_key_storage(std::nullopt);
    std::unique_ptr<StorageProvider> prov;
    SecurityStatus s = storage->open_storage_provider(k_software_key_storage_provider, 0, prov);
    ASSERT_EQ(s, k_key_ok) << hex(s);

    std::random_device rd;
    // A random suffix keeps runs from finding a key left behind by another run; DeleteKey removes
    // it again at the end of the test.
    const std::string name = "Tolvane test key " + std::to_string(rd());
    DeleteKey cleanup{*windows::utf8_to_wide(name)};

    std::unique_ptr<KeyHandle> key;
    s = prov->open_key(name, k_ncrypt_silent_flag, key);
    if (s == k_nte_not_supported && under_wine())
        GTEST_SKIP() << "this NCrypt has no persisted keys (" << hex(s) << ", Wine); real Windows must run this";
    // Opening before creation must say the keyset does not exist, which proves the name is fresh
    // and that open_key does not create keys.
    EXPECT_EQ(s, k_nte_bad_keyset) << "a key that was never made: " << hex(s);
    s = prov->create_persisted_key(k_ecdsa_p256_algorithm, name, 0, key);
    if (s == k_nte_not_supported && under_wine())
        GTEST_SKIP() << "this NCrypt cannot create persisted ECDSA P-256 keys (" << hex(s)
                     << ", Wine); real Windows must run this";
    ASSERT_EQ(s, k_key_ok) << hex(s);
    // Export policy is a 32-bit flag word; all zero means no export flags are set, and it must be
    // set before finalize, while the key is still being built.
    const std::array<std::uint8_t, 4> no_export{0, 0, 0, 0};
    s = key->set_property(k_export_policy_property, no_export, 0);
    if (s != k_key_ok && under_wine()) GTEST_SKIP() << "export policy not settable here (" << hex(s) << ", Wine)";
    ASSERT_EQ(s, k_key_ok) << "export policy: " << hex(s);
    s = key->finalize(k_ncrypt_silent_flag);
    if (s != k_key_ok && under_wine())
        GTEST_SKIP() << "keys cannot be finalized into storage here (" << hex(s) << ", Wine)";
    ASSERT_EQ(s, k_key_ok) << "finalize: " << hex(s);

    // 72 bytes is an 8-byte header (magic and key length) followed by the 32-byte X and the
    // 32-byte Y coordinates.
    std::array<std::uint8_t, 72> blob{};
    std::size_t written = 0;
    std::array<std::uint8_t, 8> small{};
    // A buffer that is too small is refused, but `written` still reports the 72 bytes needed, so
    // callers can size their buffer first.
    EXPECT_EQ(key->export_key(k_ecc_public_blob, small, written, k_ncrypt_silent_flag), k_nte_buffer_too_small);
    EXPECT_EQ(written, 72u);
    EXPECT_EQ(key->export_key(k_ecc_public_blob, std::span<std::uint8_t>(), written, k_ncrypt_silent_flag),
              k_nte_buffer_too_small);
    ASSERT_EQ(key->export_key(k_ecc_public_blob, blob, written, k_ncrypt_silent_flag), k_key_ok);
    ASSERT_EQ(written, 72u);
    // "ECS1" and a 32-byte key length, little-endian.
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ECS1");
    EXPECT_EQ((std::array<std::uint8_t, 4>{blob[4], blob[5], blob[6], blob[7]}),
              (std::array<std::uint8_t, 4>{32, 0, 0, 0}));
    // The private half never leaves the provider.
    std::array<std::uint8_t, 200> priv{};
    // With the zero export policy set above, the private blob must be refused.
    EXPECT_NE(key->export_key("ECCPRIVATEBLOB", priv, written, k_ncrypt_silent_flag), k_key_ok);

    const Sha256Digest digest = sha256("proof message");
    std::array<std::uint8_t, 64> signature{};
    // 64 bytes is the raw r and s, 32 bytes each and not DER, which is what verifies() checks
    // against the exported blob.
    ASSERT_EQ(key->sign_hash(digest, signature, written, k_ncrypt_silent_flag), k_key_ok);
    ASSERT_EQ(written, 64u);
    EXPECT_TRUE(verifies(blob, digest, signature));
    // Closes the first handle so the reopen below goes through storage rather than the live
    // object.
    key.reset();

    // Persisted: a fresh provider opens it by name and it signs for the same public key.
    std::unique_ptr<StorageProvider> again;
    ASSERT_EQ(storage->open_storage_provider(k_software_key_storage_provider, 0, again), k_key_ok);
    ASSERT_EQ(again->open_key(name, k_ncrypt_silent_flag, key), k_key_ok);
    std::unique_ptr<KeyHandle> twin;
    // Creating under a taken name must fail either at create or at finalize; if both succeeded the
    // stored key would be replaced and no longer match `blob`.
    EXPECT_EQ(again->create_persisted_key(k_ecdsa_p256_algorithm, name, 0, twin) == k_key_ok && twin &&
                  twin->finalize(k_ncrypt_silent_flag) == k_key_ok,
              false)
        << "an existing key is never replaced";
    const Sha256Digest other = sha256("another message");
    ASSERT_EQ(key->sign_hash(other, signature, written, k_ncrypt_silent_flag), k_key_ok);
    EXPECT_TRUE(verifies(blob, other, signature));
    // The new signature covers only the second digest, so checking it against the first must fail;
    // this shows verifies() is really comparing messages.
    EXPECT_FALSE(verifies(blob, digest, signature));
}
