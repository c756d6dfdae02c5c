#pragma once
// The device key: a persisted ECDSA P-256 key in the platform key storage (TPM provider
// first, software provider as fallback) whose public half the server binds at sign-in and
// which signs every later action. Failures are Thai messages; those that come from the key
// storage end in " (0x" + the status in 8 upper-case hex digits + ")".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/key_storage.h"
#include "server/discord_authorization.h"
#include "server/url.h"

namespace tolvane {

struct Settings;
namespace platform {
struct Platform;
}

enum class KeyProvider { tpm, software };

inline constexpr std::string_view k_tpm_key_name = "Tavo Mirkel RP Launcher P-256 v1";
inline constexpr std::string_view k_software_key_name = "Tavo Mirkel RP Launcher Software P-256 v1";
inline constexpr std::string_view k_key_marker_key = "Software\\TavoMirkelRP\\Launcher";
inline constexpr std::string_view k_key_marker_value = "SoftwareDeviceKeyEnrolled";

// An open device key; the handle is released when this is dropped. It keeps the proof
// domain tag of the build that opened it, so every signature it makes uses that tag.
class DeviceKey {
public:
    DeviceKey(std::unique_ptr<platform::KeyHandle> handle, bool software, std::string proof_domain_tag)
        : m_handle(std::move(handle)), m_software(software), m_domain_tag(std::move(proof_domain_tag)) {}
    DeviceKey(DeviceKey&&) = default;
    DeviceKey& operator=(DeviceKey&&) = default;

    bool software() const { return m_software; }
    platform::KeyHandle& handle() const { return *m_handle; }
    const std::string& proof_domain_tag() const { return m_domain_tag; }

private:
    std::unique_ptr<platform::KeyHandle> m_handle;
    bool m_software;
    std::string m_domain_tag;
};

// A failed key-storage step: its message and the status that caused it.
struct KeyFailure {
    std::string message;
    platform::SecurityStatus status = 0;
    std::string text() const;  // message + " (0x8009xxxx)"
};

struct KeyOpenResult {
    std::unique_ptr<platform::KeyHandle> handle;  // null on failure
    KeyFailure failure;
};

// Opens the named key of one provider, creating it when it does not exist yet.
KeyOpenResult open_or_create_key(platform::KeyStorage& storage, KeyProvider provider, std::string_view key_name);

// Chooses and opens the device key: the software key when the registry marker says a
// software key was bound, else the TPM key, falling back to the software key when the TPM
// is missing or not ready.
Result<DeviceKey> open_device_key(const platform::Platform& platform, const Settings& settings);

// base64url of 0x04 ‖ X ‖ Y: 87 characters starting with "B".
Result<std::string> export_public_key(const DeviceKey& key);

// The exact bytes signed for one action (the authorization digest is appended only when
// an authorization travels with the action).
std::string proof_message(std::string_view domain_tag, const Url& origin, std::string_view token,
                          std::string_view action, std::string_view nonce,
                          const std::optional<DiscordAuthorization>& authorization);
// base64url(SHA-256(code "\n" verifier "\n" redirect_uri)): 43 characters.
std::string authorization_digest(const DiscordAuthorization& authorization);

// base64url of r ‖ s over SHA-256 of the proof message: 86 characters.
Result<std::string> sign_proof(const DeviceKey& key, const Url& origin, std::string_view token,
                               std::string_view action, std::string_view nonce,
                               const std::optional<DiscordAuthorization>& authorization = std::nullopt);

// After the server accepted a software key: pins this Windows account to the software key.
Status record_software_key(const platform::Platform& platform, const DeviceKey& key);

}  // namespace tolvane
