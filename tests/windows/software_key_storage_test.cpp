// The dev builds' own key storage on BCrypt: what the device key needs where the system's
// NCrypt cannot sign (Wine). Every signature is checked with BCrypt's public-key import,
// apart from the storage.
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/sha256.h"
#include "platform/key_storage.h"
#include "ecdsa_verify.h"
#include "sandbox_windows.h"

using namespace tolvane;
using namespace tolvane::platform;
using tolvane::test::verifies;

namespace {

std::unique_ptr<StorageProvider> software_provider(KeyStorage& storage) {
    std::unique_ptr<StorageProvider> prov;
    EXPECT_EQ(storage.open_storage_provider(k_software_key_storage_provider, 0, prov), k_key_ok);
    return prov;
}

std::array<std::uint8_t, 64> sign(KeyHandle& key, const Sha256Digest& digest) {
    std::array<std::uint8_t, 64> sig{};
    std::size_t written = 0;
    EXPECT_EQ(key.sign_hash(digest, sig, written, k_ncrypt_silent_flag), k_key_ok);
    EXPECT_EQ(written, 64u);
    return sig;
}

}  // namespace

// Made once, kept across program starts (a new storage object), never replaced, and
// every signature is raw r||s over the exported ECCPUBLICBLOB's key.
TEST(SoftwareKeyStorage, KeyPersistsSignsAndIsNeverReplaced) {
    test::WinSandbox sb;
    auto storage = make_software_key_storage(sb.root() / L"data");
    std::unique_ptr<StorageProvider> platform_provider;
    EXPECT_EQ(storage->open_storage_provider(k_platform_crypto_provider, 0, platform_provider),
              k_nte_device_not_found);
    auto prov = software_provider(*storage);
    ASSERT_TRUE(prov);
    const std::string name = "Tolvane device key \xE0\xB8\x81";  // a Thai letter: percent-encoded on disk

    std::unique_ptr<KeyHandle> key;
    EXPECT_EQ(prov->open_key(name, k_ncrypt_silent_flag, key), k_nte_bad_keyset);
    ASSERT_EQ(prov->create_persisted_key(k_ecdsa_p256_algorithm, name, 0, key), k_key_ok);
    const std::array<std::uint8_t, 4> no_export{0, 0, 0, 0};
    ASSERT_EQ(key->set_property(k_export_policy_property, no_export, 0), k_key_ok);
    ASSERT_EQ(key->finalize(k_ncrypt_silent_flag), k_key_ok);

    std::array<std::uint8_t, 72> blob{};
    std::size_t written = 0;
    std::array<std::uint8_t, 8> small{};
    EXPECT_EQ(key->export_key(k_ecc_public_blob, small, written, 0), k_nte_buffer_too_small);
    EXPECT_EQ(written, 72u);
    ASSERT_EQ(key->export_key(k_ecc_public_blob, blob, written, 0), k_key_ok);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ECS1");
    std::array<std::uint8_t, 200> priv{};
    EXPECT_EQ(key->export_key("ECCPRIVATEBLOB", priv, written, 0), k_nte_perm);

    const Sha256Digest digest = sha256("proof message");
    EXPECT_TRUE(verifies(blob, digest, sign(*key, digest)));
    EXPECT_FALSE(verifies(blob, sha256("another message"), sign(*key, digest)));

    // The next start opens the same key.
    auto again = make_software_key_storage(sb.root() / L"data");
    auto prov2 = software_provider(*again);
    std::unique_ptr<KeyHandle> reopened;
    ASSERT_EQ(prov2->open_key(name, k_ncrypt_silent_flag, reopened), k_key_ok);
    EXPECT_TRUE(verifies(blob, digest, sign(*reopened, digest)));

    // A second creation under the same name fails and leaves the first key in place.
    std::unique_ptr<KeyHandle> second;
    ASSERT_EQ(prov2->create_persisted_key(k_ecdsa_p256_algorithm, name, 0, second), k_key_ok);
    EXPECT_EQ(second->finalize(0), k_nte_exists);
    std::unique_ptr<KeyHandle> third;
    ASSERT_EQ(prov2->open_key(name, 0, third), k_key_ok);
    EXPECT_TRUE(verifies(blob, digest, sign(*third, digest)));
}

// A key file that is not a private blob of the right size is refused, never taken for a key.
TEST(SoftwareKeyStorage, DamagedKeyFileIsBadData) {
    test::WinSandbox sb;
    auto storage = make_software_key_storage(sb.root() / L"data");
    auto prov = software_provider(*storage);
    ASSERT_TRUE(prov);
    std::unique_ptr<KeyHandle> key;
    ASSERT_EQ(prov->create_persisted_key(k_ecdsa_p256_algorithm, "k", 0, key), k_key_ok);
    ASSERT_EQ(key->finalize(0), k_key_ok);
    const auto file = sb.root() / L"data" / L"keys" / L"k.key";
    ASSERT_TRUE(std::filesystem::exists(file));
    std::string blob = test::WinSandbox::read(file);
    ASSERT_EQ(blob.size(), 104u);
    for (const std::string& damaged : {blob.substr(0, 72), blob + "x", std::string(104, '\0')}) {
        std::filesystem::remove(file);
        test::WinSandbox::write_file(file, damaged);
        std::unique_ptr<KeyHandle> opened;
        EXPECT_NE(prov->open_key("k", 0, opened), k_key_ok) << damaged.size();
        EXPECT_FALSE(opened);
    }
}
