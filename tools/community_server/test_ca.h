#pragma once
// A throw-away certificate authority for tests: an EC P-256 CA and one server certificate
// it signed for 127.0.0.1 and localhost, made in memory when a test asks for them.
//
//   auto ca = TestCa::shared();                  // one per test process, made on first use
//   ASSERT_TRUE(ca) << ca.error();
//   options.extra_ca_file = (*ca)->ca_file();    // PEM file a client can trust
//
// TestCa::create() makes an independent authority, for tests that need a server signed by
// a CA the client does not trust.
#include <memory>
#include <string>

#include "base/result.h"

namespace tolvane::test {

class TestCa {
public:
    static Result<std::shared_ptr<const TestCa>> create();
    // An authority made earlier (PEM texts as the accessors below return them), for a
    // client that trusts one CA across runs, such as a Wine prefix's root store.
    static Result<std::shared_ptr<const TestCa>> from_pem(std::string ca_cert_pem, std::string server_cert_pem,
                                                          std::string server_key_pem);
    // Made once per process; later calls return the same authority (or the same failure).
    static Result<std::shared_ptr<const TestCa>> shared();

    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_cert_pem() const { return m_ca_cert_pem; }
    const std::string& server_cert_pem() const { return m_server_cert_pem; }
    const std::string& server_key_pem() const { return m_server_key_pem; }  // PKCS#8, unencrypted
    // A temporary file holding ca_cert_pem(); removed when the last reference goes.
    const std::string& ca_file() const { return m_ca_file; }

private:
    TestCa() = default;
    std::string m_ca_cert_pem;
    std::string m_server_cert_pem;
    std::string m_server_key_pem;
    std::string m_ca_file;
};

}  // namespace tolvane::test
