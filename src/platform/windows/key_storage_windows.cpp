// Key storage through CNG (NCrypt) itself: the seam is shaped after these calls, so each
// method is one call with its names converted to UTF-16 and its status passed through.
#include "platform/key_storage.h"

#include <windows.h>
#include <ncrypt.h>

#include <string>

#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

// A plain cast with no mapping: every later comparison against k_key_ok or k_nte_buffer_too_small
// relies on the seam's constants carrying NCrypt's own status numbers.
SecurityStatus status(SECURITY_STATUS s) { return static_cast<SecurityStatus>(s); }

// NCrypt answers a null output buffer with the needed size and success; the seam promises
// NTE_BUFFER_TOO_SMALL for any buffer that is too short, an empty one included.
template <class Call>
SecurityStatus into_buffer(std::span<std::uint8_t> out, std::size_t& written, Call call) {
    DWORD needed = 0;
    // With an empty span the call is made only as a size query; a 72-byte public blob then reports
    // written 72 and returns k_nte_buffer_too_small, while a reported size of 0 counts as success.
    if (out.empty()) {
        const SecurityStatus s = status(call(nullptr, 0, &needed));
        written = needed;
        if (s != k_key_ok) return s;
        return needed == 0 ? k_key_ok : k_nte_buffer_too_small;
    }
    // Clamped rather than cast: a span of 2^32 + 8 bytes would otherwise wrap to a capacity of 8.
    const DWORD capacity = out.size() > MAXDWORD ? MAXDWORD : DWORD(out.size());
    SecurityStatus s = status(call(out.data(), capacity, &needed));
    written = needed;
    if (s == k_nte_buffer_too_small && needed <= capacity) {
        // Some providers leave the size out on this failure: ask for it.
        DWORD size = 0;
        // Only a successful size query replaces written; if it fails, written keeps whatever the
        // failed call reported.
        if (status(call(nullptr, 0, &size)) == k_key_ok) written = size;
    }
    // The first call's status is returned unchanged, whatever the size query answered.
    return s;
}

// Owns one NCrypt key handle and frees it on destruction; copying is deleted so the handle is
// freed once.
class NcryptKey final : public KeyHandle {
public:
    explicit NcryptKey(NCRYPT_KEY_HANDLE key) : m_key(key) {}
    // Freed without a null check: instances are only made from handles that an open or create call
    // returned with success.
    ~NcryptKey() override { ::NCryptFreeObject(m_key); }
    NcryptKey(const NcryptKey&) = delete;
    NcryptKey& operator=(const NcryptKey&) = delete;

    SecurityStatus set_property(std::string_view name, std::span<const std::uint8_t> value,
                                std::uint32_t flags) override {
        auto wname = windows::utf8_to_wide(name);
        // Names that fail the UTF-8 conversion, and values too long for a DWORD, are refused
        // before NCrypt sees them.
        if (!wname || value.size() > MAXDWORD) return k_nte_invalid_parameter;
        return status(::NCryptSetProperty(m_key, wname->c_str(), const_cast<PBYTE>(value.data()),
                                          DWORD(value.size()), flags));
    }

    SecurityStatus finalize(std::uint32_t flags) override { return status(::NCryptFinalizeKey(m_key, flags)); }

    SecurityStatus export_key(std::string_view blob_type, std::span<std::uint8_t> out, std::size_t& written,
                              std::uint32_t flags) override {
        // Cleared first so that a failed name conversion leaves written at 0.
        written = 0;
        auto wblob = windows::utf8_to_wide(blob_type);
        if (!wblob) return k_nte_invalid_parameter;
        // The lambda may run twice inside into_buffer, a retry size query included, each time with
        // the same blob type and flags.
        return into_buffer(out, written, [&](PBYTE buffer, DWORD size, DWORD* result) {
            return ::NCryptExportKey(m_key, 0, wblob->c_str(), nullptr, buffer, size, result, flags);
        });
    }

    SecurityStatus sign_hash(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out, std::size_t& written,
                             std::uint32_t flags) override {
        written = 0;
        // Larger digests could not be passed as a DWORD length without being cut short.
        if (digest.size() > MAXDWORD) return k_nte_invalid_parameter;
        // No padding information: ECDSA signatures come back as r then s.
        return into_buffer(out, written, [&](PBYTE buffer, DWORD size, DWORD* result) {
            return ::NCryptSignHash(m_key, nullptr, const_cast<PBYTE>(digest.data()), DWORD(digest.size()), buffer,
                                    size, result, flags);
        });
    }

private:
    NCRYPT_KEY_HANDLE m_key;
};

class NcryptProvider final : public StorageProvider {
public:
    explicit NcryptProvider(NCRYPT_PROV_HANDLE provider) : m_provider(provider) {}
    ~NcryptProvider() override { ::NCryptFreeObject(m_provider); }
    NcryptProvider(const NcryptProvider&) = delete;
    NcryptProvider& operator=(const NcryptProvider&) = delete;

    // out is set only when NCrypt succeeds; on failure it keeps its previous content and only the
    // status tells the caller.
    SecurityStatus open_key(std::string_view key_name, std::uint32_t flags, std::unique_ptr<KeyHandle>& out) override {
        auto wname = windows::utf8_to_wide(key_name);
        if (!wname) return k_nte_invalid_parameter;
        NCRYPT_KEY_HANDLE key = 0;
        const SecurityStatus s = status(::NCryptOpenKey(m_provider, &key, wname->c_str(), 0, flags));
        if (s == k_key_ok) out = std::make_unique<NcryptKey>(key);
        return s;
    }

    SecurityStatus create_persisted_key(std::string_view algorithm, std::string_view key_name, std::uint32_t flags,
                                        std::unique_ptr<KeyHandle>& out) override {
        // Both names are converted before any call, so a bad algorithm name never creates a
        // half-made persisted key.
        auto walgorithm = windows::utf8_to_wide(algorithm);
        auto wname = windows::utf8_to_wide(key_name);
        if (!walgorithm || !wname) return k_nte_invalid_parameter;
        NCRYPT_KEY_HANDLE key = 0;
        const SecurityStatus s =
            status(::NCryptCreatePersistedKey(m_provider, &key, walgorithm->c_str(), wname->c_str(), 0, flags));
        if (s == k_key_ok) out = std::make_unique<NcryptKey>(key);
        return s;
    }

private:
    NCRYPT_PROV_HANDLE m_provider;
};

// Holds no state: each provider opened here owns its own handle through an NcryptProvider, freed
// when that object goes away.
class NcryptKeyStorage final : public KeyStorage {
public:
    SecurityStatus open_storage_provider(std::string_view provider_name, std::uint32_t flags,
                                         std::unique_ptr<StorageProvider>& out) override {
        auto wname = windows::utf8_to_wide(provider_name);
        if (!wname) return k_nte_invalid_parameter;
        NCRYPT_PROV_HANDLE provider = 0;
        const SecurityStatus s = status(::NCryptOpenStorageProvider(&provider, wname->c_str(), flags));
        if (s == k_key_ok) out = std::make_unique<NcryptProvider>(provider);
        return s;
    }
};

}  // namespace

// Windows keeps the keys itself; the local data folder plays no part.
std::shared_ptr<KeyStorage> make_host_key_storage(std::optional<std::filesystem::path>) {
    return std::make_shared<NcryptKeyStorage>();
}

}  // namespace tolvane::platform
