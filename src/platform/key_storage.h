#pragma once
// Key storage shaped after Windows CNG (NCrypt): named storage providers, persisted keys by
// name, NCrypt status codes. A key handle is released by destroying it (NCryptFreeObject).
// Private keys never leave a provider: there is no private export.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tolvane::platform {

// SECURITY_STATUS values as NCrypt reports them.
using SecurityStatus = std::uint32_t;
inline constexpr SecurityStatus k_key_ok = 0;
inline constexpr SecurityStatus k_nte_bad_data = 0x80090005;
inline constexpr SecurityStatus k_nte_bad_key_state = 0x8009000B;
inline constexpr SecurityStatus k_nte_no_memory = 0x8009000E;
inline constexpr SecurityStatus k_nte_exists = 0x8009000F;
inline constexpr SecurityStatus k_nte_perm = 0x80090010;
inline constexpr SecurityStatus k_nte_not_found = 0x80090011;
inline constexpr SecurityStatus k_nte_bad_keyset = 0x80090016;
inline constexpr SecurityStatus k_nte_prov_dll_not_found = 0x8009001E;
inline constexpr SecurityStatus k_nte_fail = 0x80090020;
inline constexpr SecurityStatus k_nte_invalid_parameter = 0x80090027;
inline constexpr SecurityStatus k_nte_buffer_too_small = 0x80090028;
inline constexpr SecurityStatus k_nte_not_supported = 0x80090029;
inline constexpr SecurityStatus k_nte_device_not_ready = 0x80090030;
inline constexpr SecurityStatus k_nte_device_not_found = 0x80090035;
inline constexpr SecurityStatus k_tpm_e_pcp_device_not_ready = 0x80290401;
inline constexpr SecurityStatus k_e_access_denied = 0x80070005;

inline constexpr std::string_view k_platform_crypto_provider = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view k_software_key_storage_provider = "Microsoft Software Key Storage Provider";

inline constexpr std::uint32_t k_ncrypt_silent_flag = 0x40;
inline constexpr std::string_view k_ecdsa_p256_algorithm = "ECDSA_P256";
inline constexpr std::string_view k_export_policy_property = "Export Policy";
inline constexpr std::string_view k_ecc_public_blob = "ECCPUBLICBLOB";
// BCRYPT_ECCKEY_BLOB header magic for a P-256 ECDSA public key: "ECS1" read little-endian.
inline constexpr std::uint32_t k_ecdsa_public_p256_magic = 0x31534345;

// An open persisted key (NCRYPT_KEY_HANDLE).
class KeyHandle {
public:
    virtual ~KeyHandle() = default;
    // Before finalize only.
    virtual SecurityStatus set_property(std::string_view name, std::span<const std::uint8_t> value,
                                        std::uint32_t flags) = 0;
    // Makes a created key usable and persists it under its name.
    virtual SecurityStatus finalize(std::uint32_t flags) = 0;
    // Writes the blob into `out` and its length into `written`; a short buffer gives
    // NTE_BUFFER_TOO_SMALL with the needed length in `written`.
    virtual SecurityStatus export_key(std::string_view blob_type, std::span<std::uint8_t> out, std::size_t& written,
                                      std::uint32_t flags) = 0;
    // Signs a digest; ECDSA signatures come back as r then s, each the size of the curve.
    virtual SecurityStatus sign_hash(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out,
                                     std::size_t& written, std::uint32_t flags) = 0;
};

// An open storage provider (NCRYPT_PROV_HANDLE).
class StorageProvider {
public:
    virtual ~StorageProvider() = default;
    virtual SecurityStatus open_key(std::string_view key_name, std::uint32_t flags,
                                    std::unique_ptr<KeyHandle>& out) = 0;
    // A new key in memory; it exists in the store only after finalize.
    virtual SecurityStatus create_persisted_key(std::string_view algorithm, std::string_view key_name,
                                                std::uint32_t flags, std::unique_ptr<KeyHandle>& out) = 0;
};

class KeyStorage {
public:
    virtual ~KeyStorage() = default;
    virtual SecurityStatus open_storage_provider(std::string_view provider_name, std::uint32_t flags,
                                                 std::unique_ptr<StorageProvider>& out) = 0;
};

// This machine's key storage. The platform (TPM) provider reports NTE_DEVICE_NOT_FOUND; the
// software provider keeps its keys under `local_data_dir`/"keys" (absent folder: the provider
// cannot be opened).
std::shared_ptr<KeyStorage> make_host_key_storage(std::optional<std::filesystem::path> local_data_dir);

// A storage with no platform provider and a software provider of this program's own under
// `local_data_dir`/"keys", for dev builds on machines whose system storage cannot sign
// (Wine). On Linux the host storage already is that.
std::shared_ptr<KeyStorage> make_software_key_storage(std::optional<std::filesystem::path> local_data_dir);

// The software provider itself: one PKCS#8 P-256 key file per key name in `folder`, created
// with mode 0600 and never replaced. Exposed so tests can stand one in for a TPM provider.
std::unique_ptr<StorageProvider> make_file_key_provider(std::filesystem::path folder);

}  // namespace tolvane::platform
