#pragma once
// What the software key providers of both platforms share: the argument checks and answers
// of a key handle and a provider, the key-file names, and a storage whose only provider is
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

// Key names are free text; the file name keeps letters, digits, space, '-', '_' and '.'
// (never leading) and percent-encodes everything else, so a name cannot leave the folder.
// `extension` includes its dot.
std::string software_key_file_name(std::string_view key_name, std::string_view extension);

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

class SoftwareKeyProvider : public StorageProvider {
public:
    SecurityStatus open_key(std::string_view key_name, std::uint32_t flags, std::unique_ptr<KeyHandle>& out) final;
    SecurityStatus create_persisted_key(std::string_view algorithm, std::string_view key_name, std::uint32_t flags,
                                        std::unique_ptr<KeyHandle>& out) final;

protected:
    // `key_name` is never empty here.
    virtual SecurityStatus open_existing(std::string_view key_name, std::unique_ptr<KeyHandle>& out) = 0;
    virtual std::unique_ptr<KeyHandle> new_key(std::string_view key_name) = 0;
};

// A storage as on a machine without a TPM: the platform provider is absent, the software
// provider keeps its keys under `local_data_dir`/"keys" (none given: it cannot be opened).
std::shared_ptr<KeyStorage> make_software_only_storage(
    std::optional<std::filesystem::path> local_data_dir,
    std::function<std::unique_ptr<StorageProvider>(std::filesystem::path folder)> make_provider);

}  // namespace tolvane::platform
