// add_root_cert CA.pem: puts the first certificate of a PEM file into the local machine's
// Root store, so programs in this (Wine) prefix trust servers it signed the ordinary way,
// through the system store, with no CA file handed to them. Built and run by
// scripts/wine-run.sh when it makes its prefix template.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failed(const char* what) {
    std::fprintf(stderr, "add_root_cert: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: add_root_cert CA.pem\n", stderr);
        return 2;
    }
    FILE* f = _wfopen(argv[1], L"rb");
    if (!f) return failed("opening the PEM file");
    std::string pem;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
    std::fclose(f);

    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
        return failed("CryptStringToBinaryA");
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr))
        return failed("CryptStringToBinaryA");

    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root) return failed("CertOpenStore(Root)");
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                        size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const int rc = added ? 0 : failed("CertAddEncodedCertificateToStore");
    CertCloseStore(root, 0);
    return rc;
}
