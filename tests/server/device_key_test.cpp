#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/settings.h"
#include "community_server/community_server.h"
#include "fixtures/sandbox.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "base/base64url.h"
#include "server/device_key.h"

using namespace tolvane;
using namespace tolvane::platform;

namespace {

constexpr const char* k_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
constexpr const char* k_marker_key = "Software\\TavoMirkelRP\\Launcher";
constexpr const char* k_marker = "SoftwareDeviceKeyEnrolled";
constexpr const char* k_software_file = "Tavo Mirkel RP Launcher Software P-256 v1.pem";

enum class Step { none, open_provider, open_key, create, set_property, finalize, export_key, sign };

// A key handle whose chosen step fails with a chosen status (or returns a chosen blob or
// signature length); everything else goes to the real key underneath.
class FaultyKey final : public KeyHandle {
public:
    FaultyKey(std::unique_ptr<KeyHandle> inner, Step step, SecurityStatus status)
        : m_inner(std::move(inner)), m_step(step), m_status(status) {}
    SecurityStatus set_property(std::string_view n, std::span<const std::uint8_t> v, std::uint32_t f) override {
        return m_step == Step::set_property ? m_status : m_inner->set_property(n, v, f);
    }
    SecurityStatus finalize(std::uint32_t f) override {
        return m_step == Step::finalize ? m_status : m_inner->finalize(f);
    }
    SecurityStatus export_key(std::string_view t, std::span<std::uint8_t> out, std::size_t& w,
                              std::uint32_t f) override {
        if (m_step != Step::export_key) return m_inner->export_key(t, out, w, f);
        if (m_status != k_key_ok) return m_status;
        // A blob that is not a P-256 ECDSA public key ("ECK1" is ECDH).
        SecurityStatus s = m_inner->export_key(t, out, w, f);
        out[2] = 'K';
        return s;
    }
    SecurityStatus sign_hash(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, std::size_t& w,
                             std::uint32_t f) override {
        if (m_step != Step::sign) return m_inner->sign_hash(d, out, w, f);
        if (m_status != k_key_ok) return m_status;
        SecurityStatus s = m_inner->sign_hash(d, out, w, f);
        w = 63;
        return s;
    }

private:
    std::unique_ptr<KeyHandle> m_inner;
    Step m_step;
    SecurityStatus m_status;
};

class FaultyProvider final : public StorageProvider {
public:
    FaultyProvider(std::unique_ptr<StorageProvider> inner, Step step, SecurityStatus status)
        : m_inner(std::move(inner)), m_step(step), m_status(status) {}
    SecurityStatus open_key(std::string_view name, std::uint32_t flags, std::unique_ptr<KeyHandle>& out) override {
        if (m_step == Step::open_key) return m_status;
        std::unique_ptr<KeyHandle> k;
        SecurityStatus s = m_inner->open_key(name, flags, k);
        if (k) out = std::make_unique<FaultyKey>(std::move(k), m_step, m_status);
        return s;
    }
    SecurityStatus create_persisted_key(std::string_view alg, std::string_view name, std::uint32_t flags,
                                        std::unique_ptr<KeyHandle>& out) override {
        if (m_step == Step::create) return m_status;
        std::unique_ptr<KeyHandle> k;
        SecurityStatus s = m_inner->create_persisted_key(alg, name, flags, k);
        if (k) out = std::make_unique<FaultyKey>(std::move(k), m_step, m_status);
        return s;
    }

private:
    std::unique_ptr<StorageProvider> m_inner;
    Step m_step;
    SecurityStatus m_status;
};

// The machine's key storage with a TPM stand-in: the platform provider is a file provider
// in its own folder (a working TPM) unless a fault is scripted; the software provider is
// the real host one. Counts how often each provider was opened.
class TestKeyStorage final : public KeyStorage {
public:
    TestKeyStorage(const test::Sandbox& sb) : m_sb(sb), m_host(make_host_key_storage(sb / "data")) {}

    SecurityStatus open_storage_provider(std::string_view name, std::uint32_t flags,
                                         std::unique_ptr<StorageProvider>& out) override {
        if (name == k_platform_crypto_provider) {
            ++tpm_opened;
            if (tpm_step == Step::open_provider) return tpm_status;
            out = std::make_unique<FaultyProvider>(make_file_key_provider(m_sb / "tpm"), tpm_step, tpm_status);
            return k_key_ok;
        }
        if (name == k_software_key_storage_provider) {
            ++software_opened;
            if (software_step == Step::open_provider) return software_status;
        }
        std::unique_ptr<StorageProvider> inner;
        SecurityStatus s = m_host->open_storage_provider(name, flags, inner);
        if (inner) out = std::make_unique<FaultyProvider>(std::move(inner), software_step, software_status);
        return s;
    }

    Step tpm_step = Step::none;
    SecurityStatus tpm_status = k_key_ok;
    Step software_step = Step::none;
    SecurityStatus software_status = k_key_ok;
    int tpm_opened = 0;
    int software_opened = 0;

private:
    const test::Sandbox& m_sb;
    std::shared_ptr<KeyStorage> m_host;
};

struct KeyFixture {
    KeyFixture() {
        settings.proof_domain_tag = k_tag;
        platform.registry = make_file_registry(sb / "registry");
        platform.local_data_dir = sb / "data";
        platform.keys = keys;
    }
    std::string public_key(const DeviceKey& k) {
        auto p = export_public_key(k);
        EXPECT_TRUE(p) << p.error();
        return p ? *p : std::string();
    }
    void set_marker(const RegValue& v) {
        ASSERT_EQ(platform.registry->set_value(Hive::current_user, k_marker_key, k_marker, v), k_reg_ok);
    }

    test::Sandbox sb;
    Settings settings;
    std::shared_ptr<TestKeyStorage> keys = std::make_shared<TestKeyStorage>(sb);
    Platform platform;
};

}  // namespace

TEST(HostKeyStorage, NoTpmAndAPrivateSoftwareKeyThatNeverLeaves) {
    test::Sandbox sb;
    auto storage = make_host_key_storage(sb / "data");
    std::unique_ptr<StorageProvider> prov;
    EXPECT_EQ(storage->open_storage_provider("Microsoft Platform Crypto Provider", 0, prov), 0x80090035u);
    EXPECT_EQ(storage->open_storage_provider("Some Other Provider", 0, prov), 0x8009001Eu);
    EXPECT_EQ(make_host_key_storage(std::nullopt)->open_storage_provider("Microsoft Software Key Storage Provider", 0, prov),
              0x80090020u);
    ASSERT_EQ(storage->open_storage_provider("Microsoft Software Key Storage Provider", 0, prov), 0u);

    std::unique_ptr<KeyHandle> key;
    EXPECT_EQ(prov->open_key("k/../../escape", 0x40, key), 0x80090016u);  // NTE_BAD_KEYSET: not there yet
    ASSERT_EQ(prov->create_persisted_key("ECDSA_P256", "k/../../escape", 0, key), 0u);
    std::uint8_t policy[4] = {0, 0, 0, 0};
    ASSERT_EQ(key->set_property("Export Policy", policy, 0), 0u);
    std::uint8_t sig[64];
    std::size_t n = 0;
    EXPECT_EQ(key->sign_hash(std::span<const std::uint8_t>(policy, 4), sig, n, 0x40), 0x8009000Bu);  // not finalized
    ASSERT_EQ(key->finalize(0x40), 0u);

    // The name cannot leave the folder; the file is the owner's alone.
    const auto file = sb / "data/keys/k%2F..%2F..%2Fescape.pem";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(test::Sandbox::read(file).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    std::uint8_t blob[512];
    for (const char* private_blob : {"ECCPRIVATEBLOB", "PKCS8_PRIVATEKEY", "PRIVATEBLOB"})
        EXPECT_EQ(key->export_key(private_blob, blob, n, 0x40), 0x80090010u) << private_blob;  // NTE_PERM
    EXPECT_EQ(key->export_key("ECCPUBLICBLOB", std::span<std::uint8_t>(blob, 71), n, 0x40), 0x80090028u);
    EXPECT_EQ(n, 72u);

    // A second key under the same name is never written over the first.
    std::unique_ptr<KeyHandle> twin;
    ASSERT_EQ(prov->create_persisted_key("ECDSA_P256", "k/../../escape", 0, twin), 0u);
    EXPECT_EQ(twin->finalize(0x40), 0x8009000Fu);  // NTE_EXISTS
    EXPECT_EQ(prov->create_persisted_key("RSA", "r", 0, twin), 0x80090029u);
}

TEST(HostKeyStorage, KeyFilesThatAreNotOursAreRefusedAndLeftAlone) {
    test::Sandbox sb;
    auto storage = make_host_key_storage(sb / "data");
    std::unique_ptr<StorageProvider> prov;
    ASSERT_EQ(storage->open_storage_provider("Microsoft Software Key Storage Provider", 0, prov), 0u);
    sb.write("data/keys/garbage.pem", "not a key");
    sb.write("elsewhere.pem", "target");
    std::filesystem::create_symlink(sb / "elsewhere.pem", sb / "data/keys/link.pem");
    std::unique_ptr<KeyHandle> key;
    EXPECT_EQ(prov->open_key("garbage", 0x40, key), 0x80090005u);  // NTE_BAD_DATA
    EXPECT_EQ(prov->open_key("link", 0x40, key), 0x80090005u);
    EXPECT_EQ(test::Sandbox::read(sb / "data/keys/garbage.pem"), "not a key");
    EXPECT_EQ(test::Sandbox::read(sb / "elsewhere.pem"), "target");
}

struct MarkerCase {
    const char* name;
    std::optional<RegValue> marker;
    const char* error;  // nullptr: opens
    bool software;
    int tpm_opens;
};

class DeviceKeyMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(DeviceKeyMarker, ChoosesTheKeyOrRefuses) {
    const auto& c = GetParam();
    KeyFixture f;
    if (c.marker) f.set_marker(*c.marker);
    auto key = open_device_key(f.platform, f.settings);
    if (c.error) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
        EXPECT_EQ(f.keys->software_opened, 0);
    } else {
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->software(), c.software);
    }
    EXPECT_EQ(f.keys->tpm_opened, c.tpm_opens);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceKeyMarker,
    ::testing::Values(
        MarkerCase{"absent_uses_tpm", std::nullopt, nullptr, false, 1},
        MarkerCase{"one_skips_tpm", RegValue::dword(1), nullptr, true, 0},
        MarkerCase{"big_endian_one", RegValue::dword_big_endian(1), nullptr, true, 0},
        MarkerCase{"zero", RegValue::dword(0), "ค่าการผูกกุญแจเครื่องไม่ถูกต้อง", false, 0},
        MarkerCase{"two", RegValue::dword(2), "ค่าการผูกกุญแจเครื่องไม่ถูกต้อง", false, 0},
        MarkerCase{"big_endian_bytes_read_little", RegValue::dword_big_endian(0x01000000),
                   "ค่าการผูกกุญแจเครื่องไม่ถูกต้อง", false, 0},
        MarkerCase{"string_one", RegValue::string("1"), "อ่านค่าการผูกกุญแจเครื่องไม่ได้", false, 0},
        MarkerCase{"binary_one", RegValue::binary({1, 0, 0, 0}), "อ่านค่าการผูกกุญแจเครื่องไม่ได้", false, 0},
        MarkerCase{"dword_five_bytes", RegValue{RegType::dword, {1, 0, 0, 0, 0}}, "อ่านค่าการผูกกุญแจเครื่องไม่ได้",
                   false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceKeyMarker, DamagedHiveCannotBeRead) {
    KeyFixture f;
    f.sb.write("registry/HKCU.json", "{broken");
    auto key = open_device_key(f.platform, f.settings);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "อ่านค่าการผูกกุญแจเครื่องไม่ได้");
}

struct TpmCase {
    const char* name;
    Step step;
    SecurityStatus status;
    const char* error;  // nullptr: falls back to the software key
};

class DeviceKeyTpm : public ::testing::TestWithParam<TpmCase> {};

TEST_P(DeviceKeyTpm, FallsBackOnlyForAMissingOrUnreadyTpm) {
    const auto& c = GetParam();
    KeyFixture f;
    f.keys->tpm_step = c.step;
    f.keys->tpm_status = c.status;
    auto key = open_device_key(f.platform, f.settings);
    if (!c.error) {
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(key->software());
        EXPECT_EQ(f.keys->software_opened, 1);
        // Opening never pins the machine; only a server-accepted activation does.
        RegValue v;
        EXPECT_EQ(f.platform.registry->get_value(Hive::current_user, k_marker_key, k_marker, v), k_reg_not_found);
    } else {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
        EXPECT_EQ(f.keys->software_opened, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceKeyTpm,
    ::testing::Values(
        TpmCase{"provider_not_supported", Step::open_provider, 0x80090029, nullptr},
        TpmCase{"open_device_not_ready", Step::open_key, 0x80090030, nullptr},
        TpmCase{"create_pcp_not_ready", Step::create, 0x80290401, nullptr},
        TpmCase{"finalize_device_not_found", Step::finalize, 0x80090035, nullptr},
        TpmCase{"provider_access_denied", Step::open_provider, 0x80070005,
                "เปิด Windows TPM ไม่สำเร็จ (0x80070005)"},
        TpmCase{"open_bad_data", Step::open_key, 0x80090005, "เปิดกุญแจเครื่องไม่สำเร็จ (0x80090005)"},
        TpmCase{"create_perm", Step::create, 0x80090010, "สร้างกุญแจเครื่องไม่สำเร็จ (0x80090010)"},
        TpmCase{"finalize_small_code", Step::finalize, 0x00000057, "บันทึกกุญแจเครื่องไม่สำเร็จ (0x00000057)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceKeySoftware, StepFailuresCarryTheirStatusAndLeaveNoKeyBehind) {
    for (auto [step, text] : {std::pair{Step::open_provider, "เปิดที่เก็บกุญแจ Windows ไม่สำเร็จ (0x80090020)"},
                              std::pair{Step::open_key, "เปิดกุญแจเครื่องไม่สำเร็จ (0x80090020)"},
                              std::pair{Step::create, "สร้างกุญแจเครื่องไม่สำเร็จ (0x80090020)"},
                              std::pair{Step::set_property, "ตั้งการป้องกันกุญแจเครื่องไม่สำเร็จ (0x80090020)"},
                              std::pair{Step::finalize, "บันทึกกุญแจเครื่องไม่สำเร็จ (0x80090020)"}}) {
        KeyFixture f;
        f.set_marker(RegValue::dword(1));
        f.keys->software_step = step;
        f.keys->software_status = 0x80090020;
        auto key = open_device_key(f.platform, f.settings);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), text);
        EXPECT_FALSE(std::filesystem::exists(f.sb / "data/keys" / k_software_file)) << text;
    }
}

TEST(DeviceKeySoftware, PersistsAcrossOpensAndIsRecreatedSilentlyWhenDeleted) {
    KeyFixture f;
    f.set_marker(RegValue::dword(1));
    auto first = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(first) << first.error();
    const std::string pk1 = f.public_key(*first);
    auto again = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(again);
    EXPECT_EQ(f.public_key(*again), pk1);

    std::filesystem::remove(f.sb / "data/keys" / k_software_file);
    auto fresh = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(fresh->software());
    EXPECT_NE(f.public_key(*fresh), pk1);
    EXPECT_EQ(f.keys->tpm_opened, 0);
}

TEST(DeviceKeyExport, PublicKeyIsTheUncompressedPointAndOddBlobsAreRefused) {
    KeyFixture f;
    auto key = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(key);
    const std::string pk = f.public_key(*key);
    EXPECT_EQ(pk.size(), 87u);
    EXPECT_EQ(pk[0], 'B');
    EXPECT_TRUE(test::is_device_public_key(pk));

    f.keys->tpm_step = Step::export_key;
    f.keys->tpm_status = 0x80090016;
    auto failing = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(failing);
    auto e = export_public_key(*failing);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "อ่านกุญแจสาธารณะของเครื่องไม่สำเร็จ (0x80090016)");

    f.keys->tpm_status = k_key_ok;  // exports, but with a non-ECDSA magic
    auto odd = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(odd);
    auto o = export_public_key(*odd);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "กุญแจเครื่องต้องเป็น ECDSA P-256");
}

struct ProofCase {
    const char* name;
    const char* origin;
    std::optional<DiscordAuthorization> authorization;
    const char* expected;
};

class ProofMessage : public ::testing::TestWithParam<ProofCase> {};

TEST_P(ProofMessage, IsExactlyTheseBytes) {
    const auto& c = GetParam();
    auto origin = parse_url(c.origin);
    ASSERT_TRUE(origin);
    const std::string token(43, 'T');
    const std::string nonce(43, 'N');
    EXPECT_EQ(proof_message(k_tag, *origin, token, "heartbeat", nonce, c.authorization), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProofMessage,
    ::testing::Values(
        ProofCase{"explicit_port", "https://127.0.0.1:8443", std::nullopt,
                  "TOLVANE-LAUNCHER-PROOF/1.0\nhttps://127.0.0.1:8443\nTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\n"
                  "heartbeat\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
        ProofCase{"default_port_never", "https://Play.Example.org:443/", std::nullopt,
                  "TOLVANE-LAUNCHER-PROOF/1.0\nhttps://play.example.org\nTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\n"
                  "heartbeat\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
        ProofCase{"with_authorization", "https://127.0.0.1:8443",
                  DiscordAuthorization{"code-123", "verifier-456", "http://127.0.0.1:53134/callback"},
                  "TOLVANE-LAUNCHER-PROOF/1.0\nhttps://127.0.0.1:8443\nTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\n"
                  "heartbeat\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\nUDN19kiTMhTFsw4k8sF-Zf_MyOiXtPQ2CVGDXfLKF_Q"}),
    [](const auto& info) { return std::string(info.param.name); });

// Signatures are checked with OpenSSL from the raw r ‖ s, a thousand of them, so signatures
// whose r or s starts with a zero byte (about 1 in 128) are among them.
TEST(DeviceKeySign, EverySignatureVerifiesAgainstTheExportedKey) {
    KeyFixture f;
    auto key = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(key);
    const std::string pk = f.public_key(*key);
    auto origin = parse_url("https://127.0.0.1:8443");
    const std::string token = test::random_token();
    const DiscordAuthorization auth{"c", "v", "http://127.0.0.1/cb"};
    int short_component = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string nonce = test::random_token();
        const auto a = (i % 2) ? std::optional<DiscordAuthorization>(auth) : std::nullopt;
        auto sig = sign_proof(*key, *origin, token, "status", nonce, a);
        ASSERT_TRUE(sig) << sig.error();
        ASSERT_EQ(sig->size(), 86u);
        std::string msg = std::string(k_tag) + "https://127.0.0.1:8443\n" + token + "\nstatus\n" + nonce;
        if (a) msg += "\n" + test::authorization_digest_independent("c", "v", "http://127.0.0.1/cb");
        ASSERT_TRUE(test::verify_device_signature(pk, msg, *sig)) << i;
        ASSERT_FALSE(test::verify_device_signature(pk, msg + "x", *sig));
        auto raw = base64url_decode(*sig);
        if ((*raw)[0] == 0 || (*raw)[32] == 0) ++short_component;
    }
    RecordProperty("signatures_with_leading_zero", short_component);
}

TEST(DeviceKeySign, SigningFailuresAreReported) {
    KeyFixture f;
    auto origin = parse_url("https://127.0.0.1:8443");
    f.keys->tpm_step = Step::sign;
    f.keys->tpm_status = 0x80090020;
    auto key = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(key);
    auto s = sign_proof(*key, *origin, "t", "status", "n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "เซ็นคำขอด้วยกุญแจเครื่องไม่สำเร็จ (0x80090020)");

    f.keys->tpm_status = k_key_ok;  // signs, but reports 63 bytes
    auto short_key = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(short_key);
    auto t = sign_proof(*short_key, *origin, "t", "status", "n");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "ขนาดลายเซ็นจากกุญแจเครื่องไม่ถูกต้อง");
}

TEST(DeviceKeyMarkerWrite, OnlyASoftwareKeyPinsTheMachine) {
    KeyFixture f;
    auto tpm = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(tpm);
    ASSERT_FALSE(tpm->software());
    EXPECT_TRUE(record_software_key(f.platform, *tpm));
    RegValue v;
    EXPECT_EQ(f.platform.registry->get_value(Hive::current_user, k_marker_key, k_marker, v), k_reg_not_found);

    f.keys->tpm_step = Step::open_provider;
    f.keys->tpm_status = 0x80090035;
    auto soft = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(soft);
    ASSERT_TRUE(soft->software());
    EXPECT_TRUE(record_software_key(f.platform, *soft));
    ASSERT_EQ(f.platform.registry->get_value(Hive::current_user, k_marker_key, k_marker, v), k_reg_ok);
    EXPECT_EQ(v.type, RegType::dword);
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 0, 0, 0}));

    // From now on the TPM is skipped even though it would answer again.
    f.keys->tpm_step = Step::none;
    auto pinned = open_device_key(f.platform, f.settings);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->software());

    // A registry that cannot be written (its folder is a file).
    f.sb.write("blocked", "x");
    Platform blocked = f.platform;
    blocked.registry = make_file_registry(f.sb / "blocked");
    auto w = record_software_key(blocked, *soft);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "บันทึกค่าการผูกกุญแจเครื่องไม่ได้");
}
