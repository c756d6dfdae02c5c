// The desktop shells' side of the page bridge: which page messages reach the dispatcher and
// what the page gets back.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "fixtures/core_fixture.h"
#include "shell/common/bridge.h"
#include "shell/common/page.h"

using namespace tolvane;
using namespace tolvane::shell;
using namespace std::chrono_literals;

namespace {

struct Served {
    std::optional<std::string> answer;
    bool dragged = false;
};

Served serve(std::string_view text, Dispatcher* dispatcher) {
    std::promise<std::string> p;
    auto f = p.get_future();
    Served s;
    serve_page_message(text, dispatcher, [&](std::string a) { p.set_value(std::move(a)); }, [&] { s.dragged = true; });
    if (f.wait_for(10s) == std::future_status::ready) s.answer = f.get();
    return s;
}

struct MessageCase {
    std::string text;
    bool with_dispatcher;
    std::optional<std::string> answer;  // exact answer; none: a drag
};

std::string refused(const std::string& id) { return R"({"id":)" + id + R"(,"error":")" + k_bad_page_request + "\"}"; }

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessages, AnswerOrDrag) {
    const auto& c = GetParam();
    test::CoreFixture f;
    const Served s = serve(c.text, c.with_dispatcher ? f.dispatcher.get() : nullptr);
    if (c.answer) {
        ASSERT_TRUE(s.answer) << c.text;
        EXPECT_EQ(*s.answer, c.answer) << c.text;
        EXPECT_FALSE(s.dragged);
    } else {
        EXPECT_FALSE(s.answer) << c.text;
        EXPECT_TRUE(s.dragged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, PageMessages,
    ::testing::Values(
        MessageCase{"not json", true, refused("null")},
        MessageCase{"[1,2]", true, refused("null")},
        MessageCase{R"({"id":4,"cmd":7})", true, refused("4")},
        MessageCase{R"({"id":5,"cmd":"no_such_command"})", true, R"({"id":5,"error":"ไม่รู้จักคำสั่ง \"no_such_command\""})"},
        MessageCase{R"({"id":"x","cmd":"hide_window"})", true, R"({"id":"x","ok":null})"},
        // Before the dispatcher is attached nothing runs, not even a valid command.
        MessageCase{R"({"id":6,"cmd":"snapshot"})", false, refused("6")},
        MessageCase{R"({"window":"drag"})", false, std::nullopt},
        MessageCase{R"({"window":"drag","also":1})", true, refused("null")},
        MessageCase{R"({"window":"close"})", true, refused("null")}));

TEST(PageAssets, OnlyThePageFilesByTheirRequestPath) {
    ASSERT_NE(page_asset("/"), nullptr);
    EXPECT_STREQ(page_asset("/")->name, "/index.html");
    EXPECT_STREQ(page_asset("/index.html")->mime, "text/html");
    for (const char* outside : {"icon:tolvane.png", "/icon:tolvane.png", "/index.html?x=1", "index.html", "/../index.html",
                                "/missing.txt"})
        EXPECT_EQ(page_asset(outside), nullptr) << outside;
}

}  // namespace
