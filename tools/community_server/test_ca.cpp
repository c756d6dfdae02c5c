#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 30000
#endif
#ifndef OPENSSL_NO_DEPRECATED
#define OPENSSL_NO_DEPRECATED
#endif

#include "community_server/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::test {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;

std::string openssl_error(const std::string& what) {
    std::string text = what;
    unsigned long code = 0;
    char buf[256];
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

Result<Pkey> make_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(openssl_error("EC key generation"));
    return key;
}

Status add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(openssl_error(std::string("extension ") + value));
    return {};
}

Status set_name(X509_NAME* name, const char* common_name) {
    auto add = [name](const char* field, const char* text) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1, -1,
                                          0) == 1;
    };
    if (!add("O", "Tolvane Test") || !add("CN", common_name)) return fail(openssl_error("certificate name"));
    return {};
}

struct Extension {
    int nid;
    const char* value;
};

// issuer/issuer_key null: self-signed.
Result<Cert> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       const std::vector<Extension>& extensions) {
    Cert cert(X509_new());
    if (!cert) return fail(openssl_error("X509_new"));
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(openssl_error("X509_set_version"));

    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail(openssl_error("RAND_bytes"));
    serial_bytes[0] &= 0x7f;  // positive
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), &BN_free);
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return fail(openssl_error("serial number"));

    // Valid from an hour ago so clock differences between threads or hosts never matter.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600))
        return fail(openssl_error("validity"));
    if (auto s = set_name(X509_get_subject_name(cert.get()), common_name); !s) return s.failure();
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return fail(openssl_error("issuer name"));
    if (X509_set_pubkey(cert.get(), key) != 1) return fail(openssl_error("X509_set_pubkey"));
    for (const auto& e : extensions)
        if (auto s = add_ext(cert.get(), signer, e.nid, e.value); !s) return s.failure();
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return fail(openssl_error("X509_sign"));
    return cert;
}

Result<std::string> cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(openssl_error("PEM_write_bio_X509"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(openssl_error("PEM_write_bio_PrivateKey"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> write_temp_file(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tolvane-test-ca-XXXXXX.pem";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return fail("cannot create a temporary CA file in " + pattern);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(path.data());
            return fail("cannot write the temporary CA file");
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string(path.data());
}

}  // namespace

TestCa::~TestCa() {
    if (!m_ca_file.empty()) ::unlink(m_ca_file.c_str());
}

Result<std::shared_ptr<const TestCa>> TestCa::create() {
    auto ca_key = make_key();
    if (!ca_key) return ca_key.failure();
    auto ca_cert = make_cert(ca_key->get(), "Tolvane Test CA", nullptr, nullptr,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid:always"}});
    if (!ca_cert) return ca_cert.failure();

    auto server_key = make_key();
    if (!server_key) return server_key.failure();
    auto server_cert = make_cert(server_key->get(), "127.0.0.1", ca_cert->get(), ca_key->get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid:always"}});
    if (!server_cert) return server_cert.failure();

    std::shared_ptr<TestCa> ca(new TestCa());
    auto a = cert_pem(ca_cert->get());
    auto b = cert_pem(server_cert->get());
    auto c = key_pem(server_key->get());
    if (!a) return a.failure();
    if (!b) return b.failure();
    if (!c) return c.failure();
    ca->m_ca_cert_pem = std::move(*a);
    ca->m_server_cert_pem = std::move(*b);
    ca->m_server_key_pem = std::move(*c);
    auto file = write_temp_file(ca->m_ca_cert_pem);
    if (!file) return file.failure();
    ca->m_ca_file = std::move(*file);
    return std::shared_ptr<const TestCa>(std::move(ca));
}

Result<std::shared_ptr<const TestCa>> TestCa::from_pem(std::string ca_cert_pem, std::string server_cert_pem,
                                                       std::string server_key_pem) {
    const auto pem = [](const std::string& text, const char* kind) {
        return text.find(std::string("-----BEGIN ") + kind) != std::string::npos;
    };
    if (!pem(ca_cert_pem, "CERTIFICATE") || !pem(server_cert_pem, "CERTIFICATE") ||
        !pem(server_key_pem, "PRIVATE KEY"))
        return fail("test CA: not a PEM certificate or key");
    std::shared_ptr<TestCa> ca(new TestCa());
    ca->m_ca_cert_pem = std::move(ca_cert_pem);
    ca->m_server_cert_pem = std::move(server_cert_pem);
    ca->m_server_key_pem = std::move(server_key_pem);
    auto file = write_temp_file(ca->m_ca_cert_pem);
    if (!file) return file.failure();
    ca->m_ca_file = std::move(*file);
    return std::shared_ptr<const TestCa>(std::move(ca));
}

Result<std::shared_ptr<const TestCa>> TestCa::shared() {
    static std::once_flag once;
    static std::optional<Result<std::shared_ptr<const TestCa>>> made;
    std::call_once(once, [] { made.emplace(create()); });
    return *made;
}

}  // namespace tolvane::test
