#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/sha256.h"

using namespace tolvane;

struct B64Case {
    std::string bytes;
    std::string text;
};

class Base64Url : public ::testing::TestWithParam<B64Case> {};

// RFC 4648 section 10 vectors, without padding, plus the two URL-safe characters.
TEST_P(Base64Url, EncodesAndDecodesBack) {
    const auto& c = GetParam();
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Url,
                         ::testing::Values(B64Case{"", ""}, B64Case{"f", "Zg"}, B64Case{"fo", "Zm8"},
                                           B64Case{"foo", "Zm9v"}, B64Case{"foob", "Zm9vYg"},
                                           B64Case{"fooba", "Zm9vYmE"}, B64Case{"foobar", "Zm9vYmFy"},
                                           B64Case{"\xfb\xff\xbf", "-_-_"}));

TEST(Base64Url, DecodingRefusesAnythingButCanonicalUnpaddedText) {
    for (const char* bad : {"Zg==", "Zm9v+A", "Zm9v/A", "Z", "Zm9vY", "Zh", "Zm9 v", "Zm9v\n"})
        EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Sha256, KnownDigestsWholeAndStreamed) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    // One million "a" fed in uneven pieces; the object starts over after finish().
    Sha256 h;
    const std::string piece(997, 'a');
    std::size_t fed = 0;
    while (fed + piece.size() <= 1'000'000) {
        h.update(piece);
        fed += piece.size();
    }
    h.update(std::string(1'000'000 - fed, 'a'));
    EXPECT_EQ(to_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    h.update(std::string_view("abc"));
    EXPECT_EQ(to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
