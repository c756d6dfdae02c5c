// The software key storage provider: each persisted key is an unencrypted PKCS#8 PEM file
// readable by the owner only, the way the Windows software provider keeps per-user keys in
// the user's profile. Keys are created once and never replaced or exported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "platform/fs.h"
#include "platform/key_storage.h"
#include "platform/software_key_storage.h"

namespace tolvane::platform {

namespace {

// Upper bound on a key file's size: open_existing rejects a larger file as bad data before it
// reads any of it.
constexpr std::size_t k_max_key_file = 64 * 1024;

// Deleter that lets Pkey free the OpenSSL key when its owner goes out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// True only for an EC key whose group parameter is the P-256 curve; a failed read of the group
// name counts as not P-256.
bool is_p256(EVP_PKEY* key) {
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
    // Compares exactly len bytes, since the group buffer is not relied on to be null-terminated.
    return std::string_view(group, len) == "prime256v1";
}

// Encrypted key files are not ours: never prompt for a pass phrase.
int no_passphrase(char*, int, int, void*) { return -1; }

// Maps an errno value to a key status; any errno not listed here becomes the generic failure.
SecurityStatus status_from_errno(int e) {
    switch (e) {
        case ENOENT: return k_nte_bad_keyset;
        case EACCES:
        case EPERM: return k_e_access_denied;
        case ELOOP: return k_nte_bad_data;  // a symbolic link where a key file belongs
        case ENOMEM: return k_nte_no_memory;
        default: return k_nte_fail;
    }
}

// Pairs a key file path with its loaded key; a null key means the key has not been generated and
// saved yet.
class FileKey final : public SoftwareKey {
public:
    // An opened key (finalized) or a key under creation (pkey null until finalize).
    FileKey(std::filesystem::path file, Pkey key) : m_file(std::move(file)), m_key(std::move(key)) {}

private:
    bool has_key() const override { return bool(m_key); }

    // The new key is saved first and only then stored in m_key, so a failed save leaves the handle
    // with no key and has_key stays false.
    SecurityStatus generate_and_persist() override {
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!key) return k_nte_fail;
        std::string pem;
        {
            BIO* bio = BIO_new(BIO_s_mem());
            if (!bio) return k_nte_no_memory;
            // The null cipher and null pass phrase write the private key unencrypted.
            const bool ok = PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            char* data = nullptr;
            const long len = BIO_get_mem_data(bio, &data);
            if (ok && len > 0) pem.assign(data, std::size_t(len));
            BIO_free(bio);
            // The memory BIO is freed before this check, so every early return here leaves nothing
            // allocated.
            if (pem.empty()) return k_nte_fail;
        }
        const SecurityStatus s = persist(pem);
        // Wipes the in-memory PEM copy of the private key whether or not the save succeeded.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (s != k_key_ok) return s;
        m_key = std::move(key);
        return k_key_ok;
    }

    // Layout: bytes 0–3 hold the magic and bytes 4–7 the length 32, both little-endian; X follows
    // at 8–39 and Y at 40–71, each big-endian and left-padded. For example, a length of 32 is
    // written as 20 00 00 00.
    SecurityStatus write_public_blob(std::span<std::uint8_t, k_ecc_public_blob_size> out) override {
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        const bool got = EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                         EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
        const std::uint32_t magic = k_ecdsa_public_p256_magic;
        const std::uint32_t key_len = 32;
        for (int i = 0; i < 4; ++i) {
            out[std::size_t(i)] = std::uint8_t(magic >> (8 * i));
            out[std::size_t(4 + i)] = std::uint8_t(key_len >> (8 * i));
        }
        const bool ok = got && BN_bn2binpad(x, out.data() + 8, 32) == 32 && BN_bn2binpad(y, out.data() + 40, 32) == 32;
        // BN_free ignores null, so this cleanup also holds when a coordinate could not be fetched.
        BN_free(x);
        BN_free(y);
        return ok ? k_key_ok : k_nte_fail;
    }

    SecurityStatus write_signature(std::span<const std::uint8_t> digest,
                                   std::span<std::uint8_t, k_ecdsa_p256_signature_size> out) override {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr);
        if (!ctx) return k_nte_no_memory;
        // A DER-encoded P-256 ECDSA signature is at most 72 bytes, so 80 is enough; der_len goes
        // in as the capacity and comes back as the used length.
        std::array<unsigned char, 80> der{};
        std::size_t der_len = der.size();
        const bool signed_ok = EVP_PKEY_sign_init(ctx) == 1 &&
                               EVP_PKEY_sign(ctx, der.data(), &der_len, digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!signed_ok) return k_nte_fail;
        // OpenSSL answers DER; NCrypt answers r and s, each left-padded to 32 bytes.
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der_len));
        if (!sig) return k_nte_fail;
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        // r fills bytes 0–31 and s fills 32–63. For example, an r with 31 significant bytes gets
        // one leading zero byte.
        const bool ok = BN_bn2binpad(r, out.data(), 32) == 32 && BN_bn2binpad(s, out.data() + 32, 32) == 32;
        ECDSA_SIG_free(sig);
        return ok ? k_key_ok : k_nte_fail;
    }

    // Saved without ever replacing an existing key, and a crash never leaves a half-written
    // key behind.
    SecurityStatus persist(const std::string& pem) {
        const std::filesystem::path folder = m_file.parent_path();
        std::error_code ec;
        // Any missing ancestors are created with errors ignored. The key folder itself is made
        // with mode 0700, and a folder that already exists is accepted as it is.
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return status_from_errno(errno);
        const int rc = save_file_atomically(m_file, pem, Access::owner_only, Existing::keep);
        // With Existing::keep, an existing file gives EEXIST, which is reported as "exists" so a
        // key is never overwritten.
        if (rc == EEXIST) return k_nte_exists;
        if (rc != 0) return status_from_errno(rc);
        return k_key_ok;
    }

    std::filesystem::path m_file;
    Pkey m_key;
};

class FileKeyProvider final : public SoftwareKeyProvider {
public:
    explicit FileKeyProvider(std::filesystem::path folder) : SoftwareKeyProvider(std::move(folder), ".pem") {}

private:
    SecurityStatus open_existing(const std::filesystem::path& file, std::unique_ptr<KeyHandle>& out) override {
        // O_NOFOLLOW makes a symbolic link at the file's own name fail with ELOOP, which
        // status_from_errno reports as bad data.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return status_from_errno(errno);
        struct stat st {};
        std::string pem;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= k_max_key_file;
        if (ok) {
            pem.resize(std::size_t(st.st_size));
            std::size_t got = 0;
            // Retries on EINTR and continues after short reads; an early end of file leaves got
            // short, and the file is then rejected.
            while (got < pem.size()) {
                const ssize_t n = ::read(fd, pem.data() + got, pem.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += std::size_t(n);
            }
            ok = got == pem.size();
        }
        ::close(fd);
        if (!ok) return k_nte_bad_data;
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        if (!bio) return k_nte_no_memory;
        // The no_passphrase callback makes an encrypted key file fail to load instead of
        // prompting.
        Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr));
        BIO_free(bio);
        // Wipes the read buffer once OpenSSL has parsed it.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (!key || !is_p256(key.get())) return k_nte_bad_data;
        out = std::make_unique<FileKey>(file, std::move(key));
        return k_key_ok;
    }

    // Returns a handle without a key; the key comes into being only through generate_and_persist.
    std::unique_ptr<KeyHandle> new_key(const std::filesystem::path& file) override {
        return std::make_unique<FileKey>(file, nullptr);
    }
};

}  // namespace

std::unique_ptr<StorageProvider> make_file_key_provider(std::filesystem::path folder) {
    return std::make_unique<FileKeyProvider>(std::move(folder));
}

}  // namespace tolvane::platform
