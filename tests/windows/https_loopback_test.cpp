// The HTTP client as the Windows build has it (libcurl over Schannel) against the
// Linux-side loopback HTTPS test server that tests/windows/with_https_server.sh starts.
// No CA file is handed to the client: it trusts the server through the system Root store,
// where scripts/wine-run.sh put the test CA, the way a player's machine trusts the
// community server.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "under_wine.h"

namespace tolvane {
namespace {

using test::under_wine;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string port_of(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

class HttpsLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        m_origin = env("TOLVANE_TEST_HTTPS_ORIGIN");
        if (m_origin.empty())
            GTEST_SKIP() << "no test server: run through tests/windows/with_https_server.sh (or set "
                            "TOLVANE_TEST_HTTPS_ORIGIN to a server whose CA is in the Root store)";
    }

    static std::shared_ptr<HttpClient> client(std::string extra_ca_file = {}) {
        auto made = HttpClient::create(HttpClientOptions{.extra_ca_file = std::move(extra_ca_file)});
        EXPECT_TRUE(made) << made.error();
        return made ? made.value() : nullptr;
    }

    static HttpResult get(HttpClient& c, std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        return c.send(r);
    }

    std::string m_origin;
};

TEST_F(HttpsLoopback, TrustsTheServerThroughTheSystemRootStore) {
    auto c = client();
    ASSERT_TRUE(c);
    // By address and by the name the certificate also carries.
    for (const std::string& origin : {m_origin, "https://localhost:" + port_of(m_origin)}) {
        SCOPED_TRACE(origin);
        auto r = get(*c, origin + "/api/server/status");
        ASSERT_TRUE(r) << r.error().detail;
        EXPECT_EQ(r.response().status, 200);
        EXPECT_EQ(r.response().body, R"({"online":7,"capacity":64})");
        EXPECT_EQ(r.response().header("content-type"), "application/json");
    }
}

// The dev build's extra CA file. With a CA file libcurl's Schannel code checks the name
// itself and matches DNS names only (libcurl 7.88), so this goes to localhost; by address
// it is refused, never let through unchecked.
TEST_F(HttpsLoopback, AnExtraCaFileIsReadFromAWindowsPath) {
    const std::string ca = env("TOLVANE_TEST_HTTPS_CA_FILE_WINDOWS");
    if (ca.empty()) GTEST_SKIP() << "TOLVANE_TEST_HTTPS_CA_FILE_WINDOWS not set";
    auto c = client(ca);
    ASSERT_TRUE(c);
    auto r = get(*c, "https://localhost:" + port_of(m_origin) + "/api/server/status");
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r.response().status, 200);
    EXPECT_EQ(r.response().body, R"({"online":7,"capacity":64})");

    auto by_address = get(*c, m_origin + "/api/server/status");
    EXPECT_FALSE(by_address);
}

TEST_F(HttpsLoopback, RefusesAServerSignedByAnUnknownRoot) {
    const std::string untrusted = env("TOLVANE_TEST_UNTRUSTED_HTTPS_ORIGIN");
    if (untrusted.empty()) GTEST_SKIP() << "TOLVANE_TEST_UNTRUSTED_HTTPS_ORIGIN not set";
    auto c = client();
    ASSERT_TRUE(c);
    auto r = get(*c, untrusted + "/api/server/status");
    if (r && under_wine())
        GTEST_SKIP() << "Wine's TLS accepted a certificate whose root is in no store; "
                        "a Windows machine must show that it is refused";
    ASSERT_FALSE(r) << "status " << r.response().status;
    EXPECT_EQ(r.error().kind, HttpErrorKind::network);
}

TEST_F(HttpsLoopback, PlainHttpIsRefusedBeforeAnythingIsSent) {
    auto c = client();
    ASSERT_TRUE(c);
    std::string plain = m_origin;
    plain.replace(0, 5, "http");
    auto r = get(*c, plain + "/api/server/status");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::unsupported_scheme);
}

}  // namespace
}  // namespace tolvane
