/*
 * Opens, creates and uses the persisted device key through the platform key storage, and keeps a
 * per-user registry marker that pins the choice of provider. open_device_key reads the marker
 * first. A value of 1 goes straight to the software key. No marker tries the TPM provider, and
 * falls back to software only for the statuses tpm_fallback_status lists. Any other marker value,
 * or a read error, stops. A new key is created as ECDSA P-256 and finalized before use; a new
 * software key is also given an export policy of zero first. export_public_key and sign_proof turn
 * the raw blobs into base64url text, and record_software_key writes the marker.
 */
#include "server/device_key.h"

#include <array>
#include <cstdio>

#include "base/settings.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "base/base64url.h"
#include "base/sha256.h"

namespace tolvane {

namespace {

using platform::SecurityStatus;

// Marker messages shared by the reading path and the writing path.
constexpr const char* k_read_marker_failed = "อ่านค่าการผูกกุญแจเครื่องไม่ได้";
constexpr const char* k_marker_invalid = "ค่าการผูกกุญแจเครื่องไม่ถูกต้อง";
constexpr const char* k_write_marker_failed = "บันทึกค่าการผูกกุญแจเครื่องไม่ได้";

// A TPM that is absent or not ready sends the player to the software key; anything else
// from the TPM is reported, because silently switching keys would unbind the machine.
bool tpm_fallback_status(SecurityStatus s) {
    return s == platform::k_nte_not_supported || s == platform::k_nte_device_not_ready ||
           s == platform::k_nte_device_not_found || s == platform::k_tpm_e_pcp_device_not_ready;
}

// absent means no value; software means the value is 1; invalid means any other 4-byte number;
// unreadable means no registry, a read error, a wrong size or a wrong type.
enum class Marker { absent, software, invalid, unreadable };

Marker read_marker(const platform::Registry* registry) {
    if (!registry) return Marker::unreadable;
    platform::RegValue v;
    const long s = registry->get_value(platform::Hive::current_user, k_key_marker_key, k_key_marker_value, v);
    if (s == platform::k_reg_not_found) return Marker::absent;
    // Only a 4-byte value is accepted, so a QWORD or a string is unreadable rather than invalid.
    if (s != platform::k_reg_ok || v.data.size() != 4) return Marker::unreadable;
    std::uint32_t n;
    const auto& d = v.data;
    // Both DWORD layouts are decoded: bytes 01 00 00 00 as dword and bytes 00 00 00 01 as
    // dword_big_endian both give 1.
    if (v.type == platform::RegType::dword)
        n = std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
    else if (v.type == platform::RegType::dword_big_endian)
        n = std::uint32_t(d[3]) | std::uint32_t(d[2]) << 8 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[0]) << 24;
    else
        return Marker::unreadable;
    return n == 1 ? Marker::software : Marker::invalid;
}

// No handle, plus the status, which both text() and the TPM fallback test read.
KeyOpenResult key_failure(const char* message, SecurityStatus status) {
    return KeyOpenResult{nullptr, KeyFailure{message, status}};
}

// Wraps an open handle in a DeviceKey that carries this build's proof domain tag. A failure
// becomes the message with its hex status.
Result<DeviceKey> opened(KeyOpenResult r, bool software, const Settings& settings) {
    if (!r.handle) return fail(r.failure.text());
    return DeviceKey(std::move(r.handle), software, settings.proof_domain_tag);
}

}  // namespace

// Eight upper-case hex digits, zero-padded: status 42 gives message + " (0x0000002A)".
std::string KeyFailure::text() const {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", unsigned(status));
    return message + " (0x" + code + ")";
}

// Opens the named key, and creates a new one only when the provider reports it not found or as a
// bad keyset. Any other open error is returned instead of creating a key in its place. A call that
// reports success but leaves the handle null is reported with the generic failure status.
KeyOpenResult open_or_create_key(platform::KeyStorage& storage, KeyProvider provider, std::string_view key_name) {
    const bool software = provider == KeyProvider::software;
    std::unique_ptr<platform::StorageProvider> prov;
    const std::string_view prov_name =
        software ? platform::k_software_key_storage_provider : platform::k_platform_crypto_provider;
    if (SecurityStatus s = storage.open_storage_provider(prov_name, 0, prov); s != platform::k_key_ok || !prov)
        return key_failure(software ? "เปิดที่เก็บกุญแจ Windows ไม่สำเร็จ" : "เปิด Windows TPM ไม่สำเร็จ",
                           s != platform::k_key_ok ? s : platform::k_nte_fail);

    // `prov` is released on every path when it goes out of scope; only the key stays open.
    std::unique_ptr<platform::KeyHandle> key;
    const SecurityStatus open_status = prov->open_key(key_name, platform::k_ncrypt_silent_flag, key);
    if (open_status == platform::k_key_ok && key) return KeyOpenResult{std::move(key), {}};
    if (open_status != platform::k_nte_not_found && open_status != platform::k_nte_bad_keyset)
        return key_failure("เปิดกุญแจเครื่องไม่สำเร็จ", open_status != platform::k_key_ok ? open_status
                                                                                       : platform::k_nte_fail);

    std::unique_ptr<platform::KeyHandle> created;
    SecurityStatus s = prov->create_persisted_key(platform::k_ecdsa_p256_algorithm, key_name, 0, created);
    if (s != platform::k_key_ok || !created)
        return key_failure("สร้างกุญแจเครื่องไม่สำเร็จ", s != platform::k_key_ok ? s : platform::k_nte_fail);
    if (software) {
        // Sets an export policy of zero on the software key before finalize persists it.
        const std::array<std::uint8_t, 4> no_export{0, 0, 0, 0};
        s = created->set_property(platform::k_export_policy_property, no_export, 0);
        if (s != platform::k_key_ok) return key_failure("ตั้งการป้องกันกุญแจเครื่องไม่สำเร็จ", s);
    }
    s = created->finalize(platform::k_ncrypt_silent_flag);
    if (s != platform::k_key_ok) return key_failure("บันทึกกุญแจเครื่องไม่สำเร็จ", s);
    return KeyOpenResult{std::move(created), {}};
}

// The marker is consulted first, so an account pinned to the software key keeps using it even when
// a TPM becomes available. With no marker, the TPM is tried, and only the statuses in
// tpm_fallback_status let the software key take over.
Result<DeviceKey> open_device_key(const platform::Platform& p, const Settings& settings) {
    switch (read_marker(p.registry.get())) {
        case Marker::unreadable: return fail(k_read_marker_failed);
        case Marker::invalid: return fail(k_marker_invalid);
        case Marker::software:
            // With no key storage at all, the provider-DLL-not-found status is used so that the
            // text still carries a code.
            if (!p.keys) return fail(KeyFailure{"เปิดที่เก็บกุญแจ Windows ไม่สำเร็จ", platform::k_nte_prov_dll_not_found}.text());
            return opened(open_or_create_key(*p.keys, KeyProvider::software, k_software_key_name), true, settings);
        case Marker::absent: break;
    }
    if (!p.keys) return fail(KeyFailure{"เปิด Windows TPM ไม่สำเร็จ", platform::k_nte_prov_dll_not_found}.text());
    KeyOpenResult tpm = open_or_create_key(*p.keys, KeyProvider::tpm, k_tpm_key_name);
    if (tpm.handle) return opened(std::move(tpm), false, settings);
    if (!tpm_fallback_status(tpm.failure.status)) return fail(tpm.failure.text());
    return opened(open_or_create_key(*p.keys, KeyProvider::software, k_software_key_name), true, settings);
}

// Expects a 72-byte public blob: an 8-byte header made of the little-endian magic and the key
// length 32, then X and Y of 32 bytes each. Anything else is refused as not P-256. The
// uncompressed point 0x04 ‖ X ‖ Y is 65 bytes, which base64url writes as 87 characters.
Result<std::string> export_public_key(const DeviceKey& key) {
    std::array<std::uint8_t, 72> blob{};
    std::size_t written = 0;
    const SecurityStatus s =
        key.handle().export_key(platform::k_ecc_public_blob, blob, written, platform::k_ncrypt_silent_flag);
    if (s != platform::k_key_ok) return fail(KeyFailure{"อ่านกุญแจสาธารณะของเครื่องไม่สำเร็จ", s}.text());
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(blob[at]) | std::uint32_t(blob[at + 1]) << 8 | std::uint32_t(blob[at + 2]) << 16 |
               std::uint32_t(blob[at + 3]) << 24;
    };
    if (written != blob.size() || le32(0) != platform::k_ecdsa_public_p256_magic || le32(4) != 32)
        return fail("กุญแจเครื่องต้องเป็น ECDSA P-256");
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);
    return base64url_encode(point);
}

// The fields are joined with newlines before hashing; the 32-byte SHA-256 digest encodes to 43
// base64url characters.
std::string authorization_digest(const DiscordAuthorization& a) {
    const auto d = sha256(a.code + "\n" + a.verifier + "\n" + a.redirect_uri);
    return base64url_encode(d);
}

// The domain tag comes first with no separator of its own; every later field follows a single
// newline. origin.origin() gives the scheme, the host and any non-default port, with no trailing
// slash. Without an authorization the message ends at the nonce, with no trailing newline.
std::string proof_message(std::string_view domain_tag, const Url& origin, std::string_view token,
                          std::string_view action, std::string_view nonce,
                          const std::optional<DiscordAuthorization>& authorization) {
    std::string m(domain_tag);
    m += origin.origin();
    m += '\n';
    m += token;
    m += '\n';
    m += action;
    m += '\n';
    m += nonce;
    if (authorization) {
        m += '\n';
        m += authorization_digest(*authorization);
    }
    return m;
}

Result<std::string> sign_proof(const DeviceKey& key, const Url& origin, std::string_view token,
                               std::string_view action, std::string_view nonce,
                               const std::optional<DiscordAuthorization>& authorization) {
    // Only the 32-byte digest is handed to the key. The signature must be exactly 64 bytes (r ‖
    // s), which encode to 86 characters.
    const auto digest = sha256(proof_message(key.proof_domain_tag(), origin, token, action, nonce, authorization));
    std::array<std::uint8_t, 64> sig{};
    std::size_t written = 0;
    const SecurityStatus s = key.handle().sign_hash(digest, sig, written, platform::k_ncrypt_silent_flag);
    if (s != platform::k_key_ok) return fail(KeyFailure{"เซ็นคำขอด้วยกุญแจเครื่องไม่สำเร็จ", s}.text());
    if (written != sig.size()) return fail("ขนาดลายเซ็นจากกุญแจเครื่องไม่ถูกต้อง");
    return base64url_encode(sig);
}

// Only software keys are pinned; a TPM key returns success without touching the registry.
Status record_software_key(const platform::Platform& p, const DeviceKey& key) {
    if (!key.software()) return {};
    if (!p.registry) return fail(k_write_marker_failed);
    if (p.registry->set_value(platform::Hive::current_user, k_key_marker_key, k_key_marker_value,
                              platform::RegValue::dword(1)) != platform::k_reg_ok)
        return fail(k_write_marker_failed);
    return {};
}

}  // namespace tolvane
