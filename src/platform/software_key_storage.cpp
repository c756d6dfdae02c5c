/*
 * Holds the argument checks and status answers that every software key handle and provider shares,
 * leaving key generation, signing and blob writing to the subclasses' virtual functions. A key
 * created by name is a handle with no key yet: set_property is accepted only in that state, and
 * finalize generates and persists the key. An opened key already exists. Key names become file
 * names in the provider's folder, and a storage can be built whose only working provider is the
 * software one.
 */
#include "platform/software_key_storage.h"

#include "base/path_text.h"

namespace tolvane::platform {

// Key names are free text; the file name keeps letters, digits, space, '-', '_' and '.'
// (never leading) and percent-encodes everything else, so a name cannot leave the folder.
std::filesystem::path SoftwareKeyProvider::key_file(std::string_view key_name) const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < key_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(key_name[i]);
        // Example: "a/b" becomes "a%2Fb", ".x" becomes "%2Ex" and "v1.2" stays as it is. Each byte
        // of a multi-byte UTF-8 character is encoded on its own, and '%' is always encoded, so
        // different names map to different files.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    // The extension is appended after encoding, so its dot is kept as it is.
    return m_folder / path_from_utf8(out.append(m_extension));
}

// Flags are ignored, and the value's content is not checked beyond its 4-byte length.
SecurityStatus SoftwareKey::set_property(std::string_view name, std::span<const std::uint8_t> value, std::uint32_t) {
    if (has_key()) return k_nte_bad_key_state;
    if (name != k_export_policy_property) return k_nte_not_supported;
    if (value.size() != 4) return k_nte_invalid_parameter;
    // Recorded for fidelity only: these providers have no private export at all.
    return k_key_ok;
}

// A second finalize, or a finalize on an opened key, answers bad key state instead of making a new
// key.
SecurityStatus SoftwareKey::finalize(std::uint32_t) {
    if (has_key()) return k_nte_bad_key_state;
    return generate_and_persist();
}

// The blob type is checked before the key state. Any type containing "PRIVATE" answers permission
// denied and other unknown types answer not supported. A buffer that is too small sets `written`
// to the 72 bytes needed, so a caller can pass an empty buffer to learn the size.
SecurityStatus SoftwareKey::export_key(std::string_view blob_type, std::span<std::uint8_t> out, std::size_t& written,
                                       std::uint32_t) {
    written = 0;
    if (blob_type != k_ecc_public_blob) {
        const bool private_blob = blob_type.find("PRIVATE") != std::string_view::npos;
        return private_blob ? k_nte_perm : k_nte_not_supported;
    }
    if (!has_key()) return k_nte_bad_key_state;
    if (out.size() < k_ecc_public_blob_size) {
        written = k_ecc_public_blob_size;
        return k_nte_buffer_too_small;
    }
    // `written` stays 0 unless the subclass reports success.
    const SecurityStatus s = write_public_blob(out.first<k_ecc_public_blob_size>());
    if (s == k_key_ok) written = k_ecc_public_blob_size;
    return s;
}

// The digest must be non-empty and no longer than m_max_digest. A too-small output buffer reports
// the 64 bytes needed, and `written` is set to 64 only on success.
SecurityStatus SoftwareKey::sign_hash(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out,
                                      std::size_t& written, std::uint32_t) {
    written = 0;
    if (!has_key()) return k_nte_bad_key_state;
    if (digest.empty() || digest.size() > m_max_digest) return k_nte_invalid_parameter;
    if (out.size() < k_ecdsa_p256_signature_size) {
        written = k_ecdsa_p256_signature_size;
        return k_nte_buffer_too_small;
    }
    const SecurityStatus s = write_signature(digest, out.first<k_ecdsa_p256_signature_size>());
    if (s == k_key_ok) written = k_ecdsa_p256_signature_size;
    return s;
}

// An empty name is refused before any file name is built from it.
SecurityStatus SoftwareKeyProvider::open_key(std::string_view key_name, std::uint32_t,
                                             std::unique_ptr<KeyHandle>& out) {
    if (key_name.empty()) return k_nte_invalid_parameter;
    return open_existing(key_file(key_name), out);
}

SecurityStatus SoftwareKeyProvider::create_persisted_key(std::string_view algorithm, std::string_view key_name,
                                                         std::uint32_t, std::unique_ptr<KeyHandle>& out) {
    if (algorithm != k_ecdsa_p256_algorithm) return k_nte_not_supported;
    if (key_name.empty()) return k_nte_invalid_parameter;
    // Only a handle is made here; the key itself comes from finalize.
    out = new_key(key_file(key_name));
    return k_key_ok;
}

namespace {

// A KeyStorage whose only working provider is the software one, with its folder fixed at
// construction.
class SoftwareOnlyStorage final : public KeyStorage {
public:
    SoftwareOnlyStorage(std::optional<std::filesystem::path> local_data_dir,
                        std::function<std::unique_ptr<StorageProvider>(std::filesystem::path)> make_provider)
        : m_local_data_dir(std::move(local_data_dir)), m_make_provider(std::move(make_provider)) {}

    SecurityStatus open_storage_provider(std::string_view provider_name, std::uint32_t,
                                         std::unique_ptr<StorageProvider>& out) override {
        // The device key falls back to the software provider on this answer.
        if (provider_name == k_platform_crypto_provider) return k_nte_device_not_found;
        // Every other provider name answers as a provider that is not installed.
        if (provider_name != k_software_key_storage_provider) return k_nte_prov_dll_not_found;
        if (!m_local_data_dir) return k_nte_fail;
        // Each call builds a new provider for the "keys" folder under the data folder.
        out = m_make_provider(*m_local_data_dir / "keys"_path);
        return k_key_ok;
    }

private:
    std::optional<std::filesystem::path> m_local_data_dir;
    std::function<std::unique_ptr<StorageProvider>(std::filesystem::path)> m_make_provider;
};

}  // namespace

std::shared_ptr<KeyStorage> make_software_only_storage(
    std::optional<std::filesystem::path> local_data_dir,
    std::function<std::unique_ptr<StorageProvider>(std::filesystem::path folder)> make_provider) {
    return std::make_shared<SoftwareOnlyStorage>(std::move(local_data_dir), std::move(make_provider));
}

}  // namespace tolvane::platform
