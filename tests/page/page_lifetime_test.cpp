// When the desktop shells keep their page and when they build it again, played as the
// shells call it: hides, show requests, paints and failed web processes in any order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/common/page_lifetime.h"

using namespace tolvane::shell;

namespace {

// Records what the policy asked for and checks, at every step, that there is never more
// than one page and that the window only shows a page that has painted.
class RecordingHost final : public PageHost {
public:
    // Every host call, in order, joined with spaces later for comparison.
    std::vector<std::string> asked;
    // The shell starts with one page that has painted and loaded.
    int pages = 1;
    bool painted = true;
    bool loaded = true;

    // Each build must follow a release. A build while a page exists makes pages 2 and fails the
    // test.
    void build_page() override {
        asked.emplace_back("build");
        ++pages;
        painted = false;
        loaded = false;
        EXPECT_EQ(pages, 1) << "a second page";
    }
    // A release must bring the count to exactly zero. A second release in a row would go negative
    // and fail.
    void release_page() override {
        asked.emplace_back("release");
        --pages;
        EXPECT_EQ(pages, 0);
    }
    // Showing the window is only valid while a page exists.
    void show_window() override {
        asked.emplace_back("show");
        EXPECT_EQ(pages, 1) << "shown without a page";
    }
    void quit() override { asked.emplace_back("quit"); }
    // The question is only valid for a loaded page. The host then calls show() on the policy from
    // inside the policy's own callback, so the policy has to accept that re-entry.
    void ask_page_to_quit() override {
        asked.emplace_back("ask");
        EXPECT_TRUE(pages == 1 && loaded) << "asked a page that cannot answer";
        // As the shells do: the question needs the window in sight.
        if (lifetime) lifetime->show();
    }
    // Set after construction, because PageLifetime needs the host first. While it is null,
    // ask_page_to_quit shows nothing.
    PageLifetime* lifetime = nullptr;
};

// A named sequence of shell events, the host calls it should cause, and the expected state at the
// end.
struct Road {
    const char* name;
    PagePolicy policy;
    // Steps are separated by whitespace and run left to right.
    const char* steps;  // hide-game | hide-player | show | paint | load | fail | close | close-no-game
    // The host calls in order, separated by spaces. An empty string means the policy asked for
    // nothing.
    const char* asked;
    bool page_at_end;
    bool shown_at_end;
};

class PageLifetimeRoads : public ::testing::TestWithParam<Road> {};

// The host and the policy point at each other before the first step runs.
TEST_P(PageLifetimeRoads, AskTheShellFor) {
    const Road& road = GetParam();
    RecordingHost host;
    PageLifetime lifetime(host, road.policy);
    host.lifetime = &lifetime;
    std::istringstream steps(road.steps);
    // The string is read word by word, so several spaces between steps are harmless.
    for (std::string step; steps >> step;) {
        if (step == "hide-game") lifetime.hidden(HideReason::playing);
        else if (step == "hide-player") lifetime.hidden(HideReason::player);
        else if (step == "show") lifetime.show();
        else if (step == "paint") {
            // Only a page that exists can paint; the shell drops paints of released pages.
            if (host.pages == 1) host.painted = true;
            lifetime.painted();
        } else if (step == "load") {
            // In the same way, a load while no page exists does not mark anything as loaded.
            if (host.pages == 1) host.loaded = true;
            lifetime.loaded();
        } else if (step == "fail") {
            // A failed web process leaves the page counted but not loaded. After that, a close can
            // no longer ask it.
            host.loaded = false;
            lifetime.page_failed();
        } else if (step == "close") lifetime.close(false, host.pages == 1 && host.loaded);
        else if (step == "close-no-game") lifetime.close(true, host.pages == 1 && host.loaded);
        else FAIL() << "unknown step " << step;
        // This is checked after every step: a shown window always has exactly one page.
        if (lifetime.shown()) {
            EXPECT_EQ(host.pages, 1) << "after " << step;
        }
    }
    std::string asked;
    // This produces the same space-separated form as road.asked, with no leading space.
    for (const auto& a : host.asked) asked += (asked.empty() ? "" : " ") + a;
    EXPECT_EQ(asked, road.asked);
    EXPECT_EQ(lifetime.has_page(), road.page_at_end);
    EXPECT_EQ(host.pages == 1, road.page_at_end);
    EXPECT_EQ(lifetime.shown(), road.shown_at_end);
}

// For example, "hide-game show paint" gives release, then build, then show only once the new page
// has painted. A close while the game runs waits for the rebuilt page to load before asking, then
// shows it. The keep policy never releases the page.
INSTANTIATE_TEST_SUITE_P(
    Roads, PageLifetimeRoads,
    ::testing::Values(
        Road{"hidden_for_the_game_lets_go_of_the_page", PagePolicy::release, "hide-game", "release", false, false},
        Road{"the_game_ends_the_page_is_built_and_shown_once_painted", PagePolicy::release, "hide-game show paint",
             "release build show", true, true},
        Road{"no_window_before_the_new_page_paints", PagePolicy::release, "hide-game show", "release build", true, false},
        Road{"the_players_own_hide_keeps_the_page", PagePolicy::release, "hide-player show", "show", true, true},
        Road{"tray_and_second_copy_during_the_rebuild_build_one_page", PagePolicy::release,
             "hide-game show show show paint", "release build show", true, true},
        Road{"the_game_ending_twice", PagePolicy::release, "hide-game show show paint show", "release build show show",
             true, true},
        Road{"connected_again_during_the_rebuild_lets_go_of_the_new_page", PagePolicy::release,
             "hide-game show hide-game paint show paint", "release build release build show", true, true},
        Road{"the_web_process_fails_during_the_rebuild_the_window_still_shows", PagePolicy::release,
             "hide-game show fail paint", "release build show", true, true},
        Road{"the_player_hides_during_the_rebuild_the_page_stays_ready", PagePolicy::release,
             "hide-game show hide-player paint show", "release build show", true, true},
        Road{"a_failure_while_shown_asks_for_nothing", PagePolicy::release, "fail paint", "", true, true},
        Road{"the_benchmark_switch_keeps_the_page_while_playing", PagePolicy::keep, "hide-game show", "show", true,
             true},
        // Closing from outside the page: the page asks while a game may run.
        Road{"a_close_with_no_game_quits", PagePolicy::release, "close-no-game", "quit", true, true},
        Road{"a_close_while_a_game_may_run_asks_the_page", PagePolicy::release, "close", "ask show", true, true},
        Road{"a_close_with_the_page_failed_quits", PagePolicy::release, "fail close", "quit", true, true},
        Road{"a_close_while_playing_builds_the_page_and_asks_once_loaded", PagePolicy::release,
             "hide-game close paint load", "release build show ask show", true, true},
        Road{"two_closes_during_the_rebuild_ask_once", PagePolicy::release, "hide-game close show close paint load load",
             "release build show ask show", true, true},
        Road{"a_rebuilt_page_loaded_before_it_painted_is_asked_and_shown_once_painted", PagePolicy::release,
             "hide-game close load paint", "release build ask show", true, true},
        Road{"a_close_with_the_player_hidden_asks_the_kept_page", PagePolicy::release, "hide-player close",
             "ask show", true, true},
        Road{"a_close_waiting_for_a_page_let_go_of_again_asks_the_next_one", PagePolicy::release,
             "hide-game close hide-game show paint load", "release build release build show ask show", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
