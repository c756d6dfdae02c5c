// UTF-8 text and Windows paths: Thai names survive both ways, a name with no UTF-8 form is
// refused rather than saved lossily.
#include "base/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(PathText, ThaiNamesConvertExactlyBothWays) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring native;
    };
    const Case cases[] = {
        {"ascii", "C:\\Games\\Hogwarts Legacy", L"C:\\Games\\Hogwarts Legacy"},
        {"thai", "C:\\เกม\\ม็อด.pak", L"C:\\\x0e40\x0e01\x0e21\\\x0e21\x0e47\x0e2d\x0e14.pak"},
        {"beyond the BMP", "D:\\\xf0\x9f\x8e\xae", L"D:\\\xd83c\xdfae"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = path_from_utf8(c.utf8);
        EXPECT_EQ(p.native(), c.native);
        EXPECT_EQ(path_to_utf8(p), c.utf8);
    }
}

TEST(PathText, ALoneSurrogateHasNoUtf8Form) {
    const std::filesystem::path p(std::wstring(L"C:\\bad") + wchar_t(0xd800));
    EXPECT_EQ(path_to_utf8(p), std::nullopt);
}

}  // namespace
}  // namespace tolvane
