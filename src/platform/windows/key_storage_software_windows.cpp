// A software key storage for dev builds, on BCrypt alone: Wine's NCrypt can neither persist
// keys nor sign with ECDSA, so a dev build under Wine keeps its P-256 key as a BCrypt
// private blob in a file only this user may read, the way the Linux build keeps its PEM
// file. The answers follow NCrypt's: public blob ECS1 (72 bytes), signatures r then s.
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "platform/fs.h"
#include "platform/key_storage.h"
#include "platform/software_key_storage.h"

namespace tolvane::platform {

namespace {

constexpr std::size_t k_private_blob_size = 104;  // header, X, Y, d

bool nt_ok(NTSTATUS s) { return s >= 0; }

class Algorithm {
public:
    Algorithm() {
        if (!nt_ok(::BCryptOpenAlgorithmProvider(&m_alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) m_alg = nullptr;
    }
    ~Algorithm() {
        if (m_alg) ::BCryptCloseAlgorithmProvider(m_alg, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return m_alg; }

private:
    BCRYPT_ALG_HANDLE m_alg = nullptr;
};

class BcryptKey final : public SoftwareKey {
public:
    // An opened key (finalized) or a key under creation (handle null until finalize).
    // Digests longer than the curve's largest hash are refused.
    BcryptKey(std::filesystem::path file, BCRYPT_KEY_HANDLE key)
        : SoftwareKey(64), m_file(std::move(file)), m_key(key) {}
    ~BcryptKey() override {
        if (m_key) ::BCryptDestroyKey(m_key);
    }
    BcryptKey(const BcryptKey&) = delete;
    BcryptKey& operator=(const BcryptKey&) = delete;

private:
    bool has_key() const override { return m_key != nullptr; }

    SecurityStatus generate_and_persist() override {
        Algorithm alg;
        if (!alg.get()) return k_nte_not_supported;
        BCRYPT_KEY_HANDLE key = nullptr;
        if (!nt_ok(::BCryptGenerateKeyPair(alg.get(), &key, 256, 0))) return k_nte_fail;
        std::string blob(k_private_blob_size, '\0');
        ULONG got = 0;
        const bool exported = nt_ok(::BCryptFinalizeKeyPair(key, 0)) &&
                              nt_ok(::BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                                      reinterpret_cast<PUCHAR>(blob.data()), ULONG(blob.size()),
                                                      &got, 0)) &&
                              got == k_private_blob_size;
        SecurityStatus s = exported ? k_key_ok : k_nte_fail;
        if (s == k_key_ok) {
            std::error_code ec;
            std::filesystem::create_directories(m_file.parent_path(), ec);
            const int rc = save_file_atomically(m_file, blob, Access::owner_only, Existing::keep);
            if (rc == ERROR_FILE_EXISTS || rc == ERROR_ALREADY_EXISTS) s = k_nte_exists;
            else if (rc == ERROR_ACCESS_DENIED) s = k_e_access_denied;
            else if (rc != 0) s = k_nte_fail;
        }
        ::SecureZeroMemory(blob.data(), blob.size());
        if (s != k_key_ok) {
            ::BCryptDestroyKey(key);
            return s;
        }
        m_key = key;
        return k_key_ok;
    }

    SecurityStatus write_public_blob(std::span<std::uint8_t, k_ecc_public_blob_size> out) override {
        ULONG got = 0;
        if (!nt_ok(::BCryptExportKey(m_key, nullptr, BCRYPT_ECCPUBLIC_BLOB, out.data(), ULONG(out.size()), &got, 0)) ||
            got != out.size())
            return k_nte_fail;
        return k_key_ok;
    }

    SecurityStatus write_signature(std::span<const std::uint8_t> digest,
                                   std::span<std::uint8_t, k_ecdsa_p256_signature_size> out) override {
        ULONG got = 0;
        if (!nt_ok(::BCryptSignHash(m_key, nullptr, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
                                    out.data(), ULONG(out.size()), &got, 0)) ||
            got != out.size())
            return k_nte_fail;
        return k_key_ok;
    }

    std::filesystem::path m_file;
    BCRYPT_KEY_HANDLE m_key;
};

class BcryptKeyProvider final : public SoftwareKeyProvider {
public:
    explicit BcryptKeyProvider(std::filesystem::path folder) : SoftwareKeyProvider(std::move(folder), ".key") {}

private:
    SecurityStatus open_existing(const std::filesystem::path& file, std::unique_ptr<KeyHandle>& out) override {
        if (!exists_not_directory(file)) return k_nte_bad_keyset;
        // A key file that is a link, shared with others or of the wrong size is not ours.
        auto blob = read_private_file(file, k_private_blob_size);
        if (!blob || blob->size() != k_private_blob_size) return k_nte_bad_data;
        Algorithm alg;
        if (!alg.get()) return k_nte_not_supported;
        BCRYPT_KEY_HANDLE key = nullptr;
        const bool ok = nt_ok(::BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, &key,
                                                    reinterpret_cast<PUCHAR>(blob->data()), ULONG(blob->size()),
                                                    0));
        ::SecureZeroMemory(blob->data(), blob->size());
        if (!ok) return k_nte_bad_data;
        out = std::make_unique<BcryptKey>(file, key);
        return k_key_ok;
    }

    std::unique_ptr<KeyHandle> new_key(const std::filesystem::path& file) override {
        return std::make_unique<BcryptKey>(file, nullptr);
    }
};

}  // namespace

std::shared_ptr<KeyStorage> make_software_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return make_software_only_storage(std::move(local_data_dir), [](std::filesystem::path folder) {
        return std::unique_ptr<StorageProvider>(std::make_unique<BcryptKeyProvider>(std::move(folder)));
    });
}

}  // namespace tolvane::platform
