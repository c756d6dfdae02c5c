// A software key storage for dev builds, on BCrypt alone: Wine's NCrypt can neither persist
// keys nor sign with ECDSA, so a dev build under Wine keeps its P-256 key as a BCrypt
// private blob in a file only this user may read, the way the Linux build keeps its PEM
// file. The answers follow NCrypt's: public blob ECS1 (72 bytes), signatures r then s.
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "platform/fs.h"
#include "platform/key_storage.h"

namespace tolvane::platform {

namespace {

constexpr std::size_t k_public_blob_size = 72;
constexpr std::size_t k_private_blob_size = 104;  // header, X, Y, d
constexpr std::size_t k_signature_size = 64;

bool nt_ok(NTSTATUS s) { return s >= 0; }

// Key names are free text; the file name keeps letters, digits, space, '-', '_' and '.'
// (never leading) and percent-encodes everything else, so a name cannot leave the folder.
std::wstring key_file_name(std::string_view key_name) {
    static const wchar_t* digits = L"0123456789ABCDEF";
    std::wstring out;
    for (std::size_t i = 0; i < key_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(key_name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(wchar_t(c));
        } else {
            out.push_back(L'%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out + L".key";
}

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

class BcryptKey final : public KeyHandle {
public:
    // An opened key (finalized) or a key under creation (handle null until finalize).
    BcryptKey(std::filesystem::path file, BCRYPT_KEY_HANDLE key) : m_file(std::move(file)), m_key(key) {}
    ~BcryptKey() override {
        if (m_key) ::BCryptDestroyKey(m_key);
    }
    BcryptKey(const BcryptKey&) = delete;
    BcryptKey& operator=(const BcryptKey&) = delete;

    SecurityStatus set_property(std::string_view name, std::span<const std::uint8_t> value, std::uint32_t) override {
        if (m_key) return k_nte_bad_key_state;
        if (name != k_export_policy_property) return k_nte_not_supported;
        if (value.size() != 4) return k_nte_invalid_parameter;
        // Recorded for fidelity only: this provider has no private export at all.
        return k_key_ok;
    }

    SecurityStatus finalize(std::uint32_t) override {
        if (m_key) return k_nte_bad_key_state;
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

    SecurityStatus export_key(std::string_view blob_type, std::span<std::uint8_t> out, std::size_t& written,
                              std::uint32_t) override {
        written = 0;
        if (blob_type != k_ecc_public_blob) {
            const bool private_blob = blob_type.find("PRIVATE") != std::string_view::npos;
            return private_blob ? k_nte_perm : k_nte_not_supported;
        }
        if (!m_key) return k_nte_bad_key_state;
        if (out.size() < k_public_blob_size) {
            written = k_public_blob_size;
            return k_nte_buffer_too_small;
        }
        ULONG got = 0;
        if (!nt_ok(::BCryptExportKey(m_key, nullptr, BCRYPT_ECCPUBLIC_BLOB, out.data(), ULONG(k_public_blob_size),
                                     &got, 0)) ||
            got != k_public_blob_size)
            return k_nte_fail;
        written = got;
        return k_key_ok;
    }

    SecurityStatus sign_hash(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out, std::size_t& written,
                             std::uint32_t) override {
        written = 0;
        if (!m_key) return k_nte_bad_key_state;
        if (digest.empty() || digest.size() > 64) return k_nte_invalid_parameter;
        if (out.size() < k_signature_size) {
            written = k_signature_size;
            return k_nte_buffer_too_small;
        }
        ULONG got = 0;
        if (!nt_ok(::BCryptSignHash(m_key, nullptr, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
                                    out.data(), ULONG(k_signature_size), &got, 0)) ||
            got != k_signature_size)
            return k_nte_fail;
        written = got;
        return k_key_ok;
    }

private:
    std::filesystem::path m_file;
    BCRYPT_KEY_HANDLE m_key;
};

class BcryptKeyProvider final : public StorageProvider {
public:
    explicit BcryptKeyProvider(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    SecurityStatus open_key(std::string_view key_name, std::uint32_t, std::unique_ptr<KeyHandle>& out) override {
        if (key_name.empty()) return k_nte_invalid_parameter;
        const auto file = m_folder / key_file_name(key_name);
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

    SecurityStatus create_persisted_key(std::string_view algorithm, std::string_view key_name, std::uint32_t,
                                        std::unique_ptr<KeyHandle>& out) override {
        if (algorithm != k_ecdsa_p256_algorithm) return k_nte_not_supported;
        if (key_name.empty()) return k_nte_invalid_parameter;
        out = std::make_unique<BcryptKey>(m_folder / key_file_name(key_name), nullptr);
        return k_key_ok;
    }

private:
    std::filesystem::path m_folder;
};

class SoftwareKeyStorage final : public KeyStorage {
public:
    explicit SoftwareKeyStorage(std::optional<std::filesystem::path> local_data_dir)
        : m_local_data_dir(std::move(local_data_dir)) {}

    SecurityStatus open_storage_provider(std::string_view provider_name, std::uint32_t,
                                         std::unique_ptr<StorageProvider>& out) override {
        // As on a machine without a TPM: the device key falls back to the software provider.
        if (provider_name == k_platform_crypto_provider) return k_nte_device_not_found;
        if (provider_name != k_software_key_storage_provider) return k_nte_prov_dll_not_found;
        if (!m_local_data_dir) return k_nte_fail;
        out = std::make_unique<BcryptKeyProvider>(*m_local_data_dir / L"keys");
        return k_key_ok;
    }

private:
    std::optional<std::filesystem::path> m_local_data_dir;
};

}  // namespace

std::shared_ptr<KeyStorage> make_software_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return std::make_shared<SoftwareKeyStorage>(std::move(local_data_dir));
}

}  // namespace tolvane::platform
