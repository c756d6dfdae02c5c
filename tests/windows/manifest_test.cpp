// The application manifest every Windows program of ours carries (cmake/windows/).
#include <gtest/gtest.h>

#include <windows.h>

namespace {

// Narrow strings in the C runtime and the -A calls are UTF-8 only when Windows honoured the
// manifest's activeCodePage (Windows 10 1903 and later).
TEST(Manifest, ActiveCodePageIsUtf8) { EXPECT_EQ(GetACP(), 65001u); }

TEST(Manifest, IsEmbeddedAsTheProcessManifest) {
    // CREATEPROCESS_MANIFEST_RESOURCE_ID in RT_MANIFEST
    const HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const HGLOBAL loaded = LoadResource(nullptr, res);
    ASSERT_NE(loaded, nullptr);
    const std::string text(static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, res));
    EXPECT_NE(text.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"),
              std::string::npos);
    EXPECT_NE(text.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
              std::string::npos);
}

}  // namespace
