#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL (CNG on Windows), fed in pieces so large files never
// sit in memory.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#ifdef _WIN32
namespace tolvane { struct BcryptSha256; }
#else
typedef struct evp_md_ctx_st EVP_MD_CTX;
#endif

namespace tolvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far; the object then starts over, empty.
    Sha256Digest finish();

private:
#ifdef _WIN32
    BcryptSha256* m_ctx;
#else
    EVP_MD_CTX* m_ctx;
#endif
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tolvane
