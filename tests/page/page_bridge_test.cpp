// The desktop shells' side of the page bridge: which page messages reach the dispatcher and
// what the page gets back.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/core_fixture.h"
#include "shell/common/bridge.h"
#include "shell/common/desktop.h"
#include "shell/common/page.h"
#include "shell/common/page_health.h"

using namespace tolvane;
using namespace tolvane::shell;
using namespace std::chrono_literals;

namespace {

// What one page message produced: the answer handed back to the page, if one arrived, and whether
// the drag callback ran.
struct Served {
    std::optional<std::string> answer;
    bool dragged = false;
};

// Turns the callback-style serve_page_message into a plain result. The answer callback fulfils a
// promise, and the answer is kept only if it arrives within 10 seconds. A message that gets no
// answer, such as a drag, leaves answer empty and does not block the test.
Served serve(std::string_view text, Dispatcher* dispatcher) {
    std::promise<std::string> p;
    auto f = p.get_future();
    Served s;
    serve_page_message(text, dispatcher, [&](std::string a) { p.set_value(std::move(a)); }, [&] { s.dragged = true; });
    if (f.wait_for(10s) == std::future_status::ready) s.answer = f.get();
    return s;
}

// One page message and its expected outcome. When with_dispatcher is false, nullptr is passed as
// the dispatcher, which is the state before the shell has attached one.
struct MessageCase {
    std::string text;
    bool with_dispatcher;
    std::optional<std::string> answer;  // exact answer; none: a drag
};

// The id is spliced in raw, so callers pass it already written as JSON. For example, refused("4")
// gives {"id":4,"error":...}, and refused("null") stands for a message whose id could not be read.
// k_bad_page_request is inserted without escaping.
std::string refused(const std::string& id) { return R"({"id":)" + id + R"(,"error":")" + k_bad_page_request + "\"}"; }

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessages, AnswerOrDrag) {
    const auto& c = GetParam();
    test::CoreFixture f;
    // Each case gets a fresh CoreFixture, so no command state carries over from one message to the
    // next.
    const Served s = serve(c.text, c.with_dispatcher ? f.dispatcher.get() : nullptr);
    // A case expects exactly one of two outcomes. Either an answer that matches the text byte for
    // byte and no drag, or a drag and no answer at all.
    if (c.answer) {
        ASSERT_TRUE(s.answer) << c.text;
        EXPECT_EQ(*s.answer, c.answer) << c.text;
        EXPECT_FALSE(s.dragged);
    } else {
        EXPECT_FALSE(s.answer) << c.text;
        EXPECT_TRUE(s.dragged);
    }
}

// Input that is not a JSON object, or whose cmd is not a string, gets the generic refusal. A
// command name that is a string but unknown gets its own error that names it. A string id such as
// "x" is echoed back unchanged. A drag is accepted only as an object with exactly the member
// window:"drag". An extra member, or any other window value, is refused with id null.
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

// Lookups match only the exact request path. "/" serves the same asset as "/index.html". A query
// string, a relative path, dot segments, a scheme-like prefix or an unknown file all give nullptr.
TEST(PageAssets, OnlyThePageFilesByTheirRequestPath) {
    ASSERT_NE(page_asset("/"), nullptr);
    EXPECT_STREQ(page_asset("/")->name, "/index.html");
    EXPECT_STREQ(page_asset("/index.html")->mime, "text/html");
    for (const char* outside : {"icon:tolvane.png", "/icon:tolvane.png", "/index.html?x=1", "index.html", "/../index.html",
                                "/missing.txt"})
        EXPECT_EQ(page_asset(outside), nullptr) << outside;
}

}  // namespace

namespace {

// One address, one origin, and whether in_page_origin should place the address inside that origin.
struct OriginCase {
    const char* uri;
    const char* origin;
    bool inside;
};

class PageOrigin : public ::testing::TestWithParam<OriginCase> {};

// A case passes only when the address starts with the origin and continues with a path. The bare
// origin, a longer host, a port, user info or another scheme all fall outside.
TEST_P(PageOrigin, OnlyAddressesUnderTheOrigin) {
    const auto& c = GetParam();
    EXPECT_EQ(in_page_origin(c.uri, c.origin), c.inside) << c.uri << " in " << c.origin;
}

// The two origins the shells use, one https origin and one custom-scheme origin, so that both
// kinds are checked against the same rules.
constexpr const char* k_web = "https://launcher.tolvane.invalid";
constexpr const char* k_gtk = "tolvane://launcher";

// The last two cases show that an empty address or an empty origin is never inside.
INSTANTIATE_TEST_SUITE_P(
    BothShells, PageOrigin,
    ::testing::Values(OriginCase{"https://launcher.tolvane.invalid/index.html", k_web, true},
                      OriginCase{"https://launcher.tolvane.invalid/", k_web, true},
                      OriginCase{"tolvane://launcher/index.html", k_gtk, true},
                      // The origin alone, or a host, port or user part that only starts the same.
                      OriginCase{"https://launcher.tolvane.invalid", k_web, false},
                      OriginCase{"https://launcher.tolvane.invalid.example.com/index.html", k_web, false},
                      OriginCase{"https://launcher.tolvane.invalid:8443/index.html", k_web, false},
                      OriginCase{"https://launcher.tolvane.invalid@example.com/", k_web, false},
                      OriginCase{"tolvane://launcherx/index.html", k_gtk, false},
                      // Another scheme for the same host.
                      OriginCase{"http://launcher.tolvane.invalid/index.html", k_web, false},
                      OriginCase{"https://example.com/https://launcher.tolvane.invalid/", k_web, false},
                      OriginCase{"", k_web, false},
                      OriginCase{"https://launcher.tolvane.invalid/index.html", "", false}));

// The headers are compared as an ordered vector. The test therefore fixes both the exact set of
// headers and their order, and a reordering would fail it.
TEST(PageAssets, EveryFileCarriesThePolicy) {
    const EmbeddedAsset* page = page_asset("/index.html");
    ASSERT_NE(page, nullptr);
    const auto headers = page_response_headers(*page);
    const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "text/html"},
                                                                   {"Content-Security-Policy", k_page_csp},
                                                                   {"X-Content-Type-Options", "nosniff"},
                                                                   {"Cache-Control", "no-store"}};
    EXPECT_EQ(headers, want);
}

// What the shells do on each failure of the page, in order, from a fresh start.
struct HealthCase {
    // The label shown when the case fails.
    const char* name;
    // Events applied in order to one fresh PageHealth.
    std::vector<PageFailure> failures;  // a good load is written as load_ok
    // The action expected for each real failure. A load_ok event adds no entry.
    std::vector<PageAction> actions;
};

// A good load in the failure list.
constexpr auto load_ok = static_cast<PageFailure>(99);

// Each case drives a fresh PageHealth, so the counting of failures starts from zero every time.
class PageHealthPolicy : public ::testing::TestWithParam<HealthCase> {};

// A load_ok event calls on_good_load and records nothing, so got has one action per real failure,
// in order.
TEST_P(PageHealthPolicy, ActsPerKind) {
    const auto& c = GetParam();
    PageHealth health;
    std::vector<PageAction> got;
    for (PageFailure f : c.failures) {
        if (f == load_ok) health.on_good_load();
        else got.push_back(health.on_failure(f));
    }
    EXPECT_EQ(got, c.actions) << c.name;
}

using F = PageFailure;
using A = PageAction;

// Helper exits, renderer hangs and frame renderer exits always give none. A renderer exit or a
// failed load first gives reload, then give_up, then none. A good load in between resets this
// count. The same count lets a good load after give_up bring back a reload. A browser exit gives
// recreate every time.
INSTANTIATE_TEST_SUITE_P(
    Shells, PageHealthPolicy,
    ::testing::Values(
        HealthCase{"the runtime's own helpers and a hang need nothing",
                   {F::helper_exited, F::helper_exited, F::renderer_unresponsive, F::renderer_unresponsive,
                    F::frame_renderer_exited},
                   {A::none, A::none, A::none, A::none, A::none}},
        HealthCase{"a renderer exit reloads, the next without a good load gives up once",
                   {F::renderer_exited, F::renderer_exited, F::renderer_exited},
                   {A::reload, A::give_up, A::none}},
        HealthCase{"a good load in between makes each exit a first one",
                   {F::renderer_exited, load_ok, F::renderer_exited, load_ok, F::renderer_exited},
                   {A::reload, A::reload, A::reload}},
        HealthCase{"the runtime gone: made anew",
                   {F::browser_exited, load_ok, F::browser_exited}, {A::recreate, A::recreate}},
        HealthCase{"a failed load retries once, then gives up",
                   {F::load_failed, F::load_failed, F::load_failed}, {A::reload, A::give_up, A::none}},
        HealthCase{"after giving up, a good load lets it try again",
                   {F::renderer_exited, F::renderer_exited, load_ok, F::renderer_exited},
                   {A::reload, A::give_up, A::reload}}));

// Two renderer exits and two failed loads each reach give_up. message() then returns the text that
// matches the kind of the last failure.
TEST(PageHealthPolicy, TheMessageSaysWhatFailed) {
    PageHealth crash;
    crash.on_failure(F::renderer_exited);
    crash.on_failure(F::renderer_exited);
    EXPECT_STREQ(crash.message(), k_page_crashed_text);
    PageHealth load;
    load.on_failure(F::load_failed);
    load.on_failure(F::load_failed);
    EXPECT_STREQ(load.message(), k_page_load_failed_text);
}

}  // namespace

namespace {

// may_close_at_once reports false both while canKill is set and while another thread holds the
// state lock.
TEST(CloseFromOutside, AsksThePageWhileAGameMayRun) {
    test::CoreFixture f;
    EXPECT_TRUE(may_close_at_once(*f.core)) << "no game: close at once";
    // The lock is released at the end of each statement, so these two writes do not hold it past
    // their own line.
    f.core->state.lock()->canKill = true;
    EXPECT_FALSE(may_close_at_once(*f.core)) << "a game runs";
    f.core->state.lock()->canKill = false;
    // A command holds the record: the page, which sees the game, decides.
    std::promise<void> held, done;
    // This thread holds the state lock until done is fulfilled, standing in for a running command.
    std::thread command([&] {
        auto l = f.core->state.lock();
        held.set_value();
        done.get_future().wait();
    });
    // The main thread waits until the lock is really taken before it checks, so the check cannot
    // run first.
    held.get_future().wait();
    // A held lock counts as "a game may run". may_close_at_once does not wait for the lock.
    EXPECT_FALSE(may_close_at_once(*f.core));
    // Releases the command thread. The join makes sure the lock is free before the final check.
    done.set_value();
    command.join();
    EXPECT_TRUE(may_close_at_once(*f.core));
}

}  // namespace
