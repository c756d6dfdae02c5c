#pragma once
// What the software key providers of both platforms share: the argument checks and answers
// of a key handle and a provider, the key files' names, and a storage whose only provider is
// the software one. Each platform brings the key generation, signing and file reading.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/key_storage.h"

namespace tolvane::platform {

inline constexpr std::size_t k_ecc_public_blob_size = 72;  // ECS1 header, X, Y
inline constexpr std::size_t k_ecdsa_p256_signature_size = 64;  // r then s

class SoftwareKey : public KeyHandle {
public:
    SecurityStatus set_property(std::string_view name, std::span<const std::uint8_t> value,
                                std::uint32_t flags) final;
    SecurityStatus finalize(std::uint32_t flags) final;
    SecurityStatus export_key(std::string_view blob_type, std::span<std::uint8_t> out, std::size_t& written,
                              std::uint32_t flags) final;
    SecurityStatus sign_hash(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out,
                             std::size_t& written, std::uint32_t flags) final;

protected:
    // Digests longer than `max_digest` are refused before signing.
    explicit SoftwareKey(std::size_t max_digest = std::numeric_limits<std::size_t>::max())
        : m_max_digest(max_digest) {}

    // Whether the key exists: opened, or created and finalized.
    virtual bool has_key() const = 0;
    // Makes the key and persists it, never over an existing one.
    virtual SecurityStatus generate_and_persist() = 0;
    virtual SecurityStatus write_public_blob(std::span<std::uint8_t, k_ecc_public_blob_size> out) = 0;
    virtual SecurityStatus write_signature(std::span<const std::uint8_t> digest,
                                           std::span<std::uint8_t, k_ecdsa_p256_signature_size> out) = 0;

private:
    std::size_t m_max_digest;
};

// A provider that keeps each key in a file of its own in one folder.
class SoftwareKeyProvider : public StorageProvider {
public:
    SecurityStatus open_key(std::string_view key_name, std::uint32_t flags, std::unique_ptr<KeyHandle>& out) final;
    SecurityStatus create_persisted_key(std::string_view algorithm, std::string_view key_name, std::uint32_t flags,
                                        std::unique_ptr<KeyHandle>& out) final;

protected:
    // `extension` (with its dot) ends every key file's name.
    SoftwareKeyProvider(std::filesystem::path folder, std::string_view extension)
        : m_folder(std::move(folder)), m_extension(extension) {}

    // `file`: where the key of the name asked for (never empty) is kept.
    virtual SecurityStatus open_existing(const std::filesystem::path& file, std::unique_ptr<KeyHandle>& out) = 0;
    virtual std::unique_ptr<KeyHandle> new_key(const std::filesystem::path& file) = 0;

private:
    std::filesystem::path key_file(std::string_view key_name) const;

    std::filesystem::path m_folder;
    std::string m_extension;
};

// A storage as on a machine without a TPM: the platform provider is absent, the software
// provider keeps its keys under `local_data_dir`/"keys" (none given: it cannot be opened).
std::shared_ptr<KeyStorage> make_software_only_storage(
    std::optional<std::filesystem::path> local_data_dir,
    std::function<std::unique_ptr<StorageProvider>(std::filesystem::path folder)> make_provider);

}  // namespace tolvane::platform
