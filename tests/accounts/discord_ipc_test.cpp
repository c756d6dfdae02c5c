/*
 * Checks the Discord IPC frame codec and the user parser. A frame is an 8-byte header (opcode,
 * then payload length, each a 32-bit little-endian value) followed by a JSON payload.
 * take_ipc_frame consumes one whole frame from the front of a buffer and yields an empty optional
 * when the buffer holds only part of one. It fails on an oversized length or on a payload that is
 * not JSON. parse_discord_user turns a user object into an AccountInfo, or nullopt when the id is
 * unusable.
 */
#include <gtest/gtest.h>

#include "accounts/discord_ipc.h"
#include "fixtures/nesting.h"

using namespace tolvane;

namespace {

// Builds the 8-byte header by hand, low byte first for each value, so the tests do not rely on the
// encoder they check; for example op 1, len 7 gives 01 00 00 00 07 00 00 00.
std::string header(std::uint32_t op, std::uint32_t len) {
    std::string h;
    for (std::uint32_t v : {op, len})
        for (int i = 0; i < 4; ++i) h.push_back(char((v >> (8 * i)) & 0xFF));
    return h;
}

// A JSON payload of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
    // The head is 8 bytes and the closing quote and brace are 2, so size must be at least 10; for
    // 65536 the padding is 65526 'a's.
    const std::string head = R"({"pad":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

TEST(IpcFrameCodec, EncodesLittleEndianHeaderAndCompactJson) {
    Json j = Json::object();
    j["v"] = 1;
    j["client_id"] = "1300000000000000000";
    const std::string bytes = encode_ipc_frame(k_ipc_handshake, j);
    const std::string payload = R"({"v":1,"client_id":"1300000000000000000"})";
    // The handshake opcode is 0, and the payload is written without spaces in insertion order.
    EXPECT_EQ(bytes, header(0, std::uint32_t(payload.size())) + payload);
}

TEST(IpcFrameCodec, TakesWholeFramesAndKeepsPartialOnes) {
    std::string buf = encode_ipc_raw(k_ipc_ping, R"({"n":1})") + encode_ipc_raw(k_ipc_frame, R"({"evt":"X"})");
    const std::string third = encode_ipc_raw(k_ipc_close, R"({"code":1})");
    // Eleven bytes of the third frame are its 8-byte header plus 3 payload bytes, so that frame
    // cannot be taken yet.
    buf += third.substr(0, 11);

    auto a = take_ipc_frame(buf);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->opcode, 3u);
    EXPECT_EQ(dump_json((*a)->payload), R"({"n":1})");
    auto b = take_ipc_frame(buf);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->opcode, 1u);
    auto c = take_ipc_frame(buf);
    ASSERT_TRUE(c);
    // c holds an empty optional rather than an error: the frame is only incomplete, and the buffer
    // is left untouched.
    EXPECT_FALSE(*c);
    EXPECT_EQ(buf, third.substr(0, 11));  // left for the next read

    buf += third.substr(11);
    auto d = take_ipc_frame(buf);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->opcode, 2u);
    EXPECT_TRUE(buf.empty());
}

TEST(IpcFrameCodec, LengthLimitAndBadPayloads) {
    // 65536 is the largest accepted payload, so a frame of exactly that size decodes.
    std::string exact = header(1, 65536) + json_of_size(65536);
    auto ok = take_ipc_frame(exact);
    ASSERT_TRUE(ok && *ok);

    // Refused on the header alone, without waiting for 65537 bytes.
    std::string over = header(1, 65537) + "{";
    auto too_large = take_ipc_frame(over);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "Discord IPC frame is too large");

    std::string huge = header(1, 0xFFFFFFFFu);
    EXPECT_FALSE(take_ipc_frame(huge));

    // Plain text, valid JSON followed by trailing text, and an empty payload are all refused.
    for (std::string bad : {std::string("nope"), std::string("{\"a\":1} x"), std::string("")}) {
        std::string buf = encode_ipc_raw(k_ipc_frame, bad);
        EXPECT_FALSE(take_ipc_frame(buf)) << bad;
    }

    // The largest frame, nested arrays all the way: refused like any other bad payload.
    std::string deep = encode_ipc_raw(k_ipc_ping, test::nested_arrays(k_ipc_max_payload));
    auto refused = take_ipc_frame(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Discord IPC frame is not valid JSON");
}

TEST(IpcFrameCodec, KeepsThePayloadBytesAsTheyCame) {
    const std::string payload = " { \"nonce\" : \"\\u0041\", \"n\": 1.50e0 } ";
    std::string buf = encode_ipc_raw(k_ipc_ping, payload);
    auto f = take_ipc_frame(buf);
    ASSERT_TRUE(f && *f);
    // raw keeps the payload bytes as sent, including spaces, the escape and the number form, while
    // payload holds the parsed value.
    EXPECT_EQ((*f)->raw, payload);
    EXPECT_EQ((*f)->payload["nonce"], "A");
}

struct UserCase {
    const char* label;
    std::string json;
    std::optional<AccountInfo> expected;
};

class DiscordUserParse : public testing::TestWithParam<UserCase> {};

TEST_P(DiscordUserParse, Parses) {
    auto j = parse_json(GetParam().json);
    ASSERT_TRUE(j);
    // Ids must be strings of 17 to 20 digits. The name prefers a non-blank global_name over
    // username, and names made only of control characters leave the name empty.
    EXPECT_EQ(parse_discord_user(*j), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiscordUserParse,
    testing::Values(
        UserCase{"global_name", R"({"id":"12345678901234567","username":"u","global_name":"G"})",
                 AccountInfo{"12345678901234567", "G"}},
        UserCase{"twenty_digits", R"({"id":"12345678901234567890","username":"u"})",
                 AccountInfo{"12345678901234567890", "u"}},
        UserCase{"sixteen_digits", R"({"id":"1234567890123456","username":"u"})", std::nullopt},
        UserCase{"twentyone_digits", R"({"id":"123456789012345678901","username":"u"})", std::nullopt},
        UserCase{"letter_in_id", R"({"id":"12345678901234567a","username":"u"})", std::nullopt},
        UserCase{"numeric_id", R"({"id":123456789012345678,"username":"u"})", std::nullopt},
        UserCase{"not_an_object", R"("123456789012345678")", std::nullopt},
        UserCase{"spaces_global_name_falls_back", R"({"id":"123456789012345678","username":"u","global_name":"   "})",
                 AccountInfo{"123456789012345678", "u"}},
        UserCase{"null_global_name_falls_back", R"({"id":"123456789012345678","username":"u","global_name":null})",
                 AccountInfo{"123456789012345678", "u"}},
        UserCase{"control_only_names", R"({"id":"123456789012345678","username":"\u0007","global_name":"\u0001\n"})",
                 AccountInfo{"123456789012345678", std::nullopt}},
        UserCase{"no_names", R"({"id":"123456789012345678"})", AccountInfo{"123456789012345678", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
