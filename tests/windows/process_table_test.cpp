/*
 * Checks the Toolhelp-based process table against real processes. A helper is copied under a Thai
 * image name into a Thai folder and started, then looked up through list(), list_named() and
 * find(), and each field is compared with what Win32 reports directly. After the helper is
 * terminated, every lookup must miss it, even though this test still holds its handle. self() is
 * checked against this test program, and same_session() against a process from another session.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/windows/process_table_windows.h"
#include "windows/process_fixture.h"
#include "windows/under_wine.h"

using namespace tolvane;
using namespace tolvane::test;

namespace {

// Gets the session id straight from Windows, so login_session is compared with a separate source;
// if the call fails, the expectation records it and 0 is returned.
DWORD session_of(DWORD pid) {
    DWORD s = 0;
    EXPECT_TRUE(::ProcessIdToSessionId(pid, &s));
    return s;
}

// A helper running under a Thai image name in a Thai folder, started by this process.
struct ThaiNamedProcess {
    TempFolder box;
    // Members are initialised in declaration order, so the folder exists before the copy and the
    // copy exists before the start; they are destroyed in reverse order, so process goes before
    // box.
    fs::path image = copy_helper(L"job_game", box / L"โฟลเดอร์เกม" / L"เกมทดสอบ.exe");
    Started process{image, L"--sleep 600000"};
};

TEST(ToolhelpProcessTable, ListsAStartedProgramWithItsUtf8NameParentSessionAndPath) {
    ThaiNamedProcess p;
    auto table = platform::make_toolhelp_process_table();
    std::optional<platform::ProcessInfo> found;
    // A process that was just started may be missing from the first snapshot, so the search is
    // retried through eventually; a failed list() counts as "not yet".
    ASSERT_TRUE(eventually([&] {
        const auto listed = table->list();
        if (!listed) return false;
        const auto& all = *listed;
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.pid == p.process.pid(); });
        if (it != all.end()) found = *it;
        return found.has_value();
    }));
    // The name is compared as UTF-8 bytes, so a name returned in UTF-16 or in a code page fails
    // here.
    EXPECT_EQ(found->image_name, "เกมทดสอบ.exe");
    EXPECT_EQ(found->parent_pid, ::GetCurrentProcessId());
    EXPECT_EQ(found->login_session, session_of(::GetCurrentProcessId()));
    EXPECT_TRUE(platform::ProcessTable::same_session(*table->self(), *found));
    ASSERT_FALSE(found->image_path.empty());
    // fs::equivalent compares the files themselves, so different spellings of the same path still
    // match.
    EXPECT_TRUE(fs::equivalent(found->image_path, p.image)) << found->image_path;

    // Asked for by name, the same process read as fully, and nothing named otherwise.
    const auto named = table->list_named([](std::string_view name) { return name == "เกมทดสอบ.exe"; });
    // The filter must select exactly this one process, with the same fields that list() gave for
    // its pid.
    ASSERT_TRUE(named) << named.error();
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(named->front().pid, found->pid);
    EXPECT_EQ(named->front().parent_pid, found->parent_pid);
    EXPECT_EQ(named->front().login_session, found->login_session);
    EXPECT_EQ(named->front().image_path, found->image_path);
}

TEST(ToolhelpProcessTable, FindReadsTheRunningProcessAndNotAnEndedOne) {
    ThaiNamedProcess p;
    auto table = platform::make_toolhelp_process_table();
    auto info = table->find(p.process.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, p.process.pid());
    EXPECT_EQ(info->image_name, "เกมทดสอบ.exe");
    EXPECT_EQ(info->parent_pid, ::GetCurrentProcessId());
    EXPECT_TRUE(fs::equivalent(info->image_path, p.image)) << info->image_path;
    EXPECT_TRUE(platform::ProcessTable::same_session(*table->self(), *info));

    // Ended, though this process still holds its handle and so its id: gone for the table.
    ASSERT_TRUE(::TerminateProcess(p.process.handle(), 3));
    ASSERT_EQ(::WaitForSingleObject(p.process.handle(), 10'000), WAIT_OBJECT_0);
    EXPECT_FALSE(table->find(p.process.pid()));
    const auto listed = table->list();
    ASSERT_TRUE(listed) << listed.error();
    const auto& all = *listed;
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](const auto& i) { return i.pid == p.process.pid(); }));
    const auto named = table->list_named([](std::string_view name) { return name == "เกมทดสอบ.exe"; });
    ASSERT_TRUE(named) << named.error();
    EXPECT_TRUE(std::none_of(named->begin(), named->end(), [&](const auto& i) { return i.pid == p.process.pid(); }));
}

TEST(ToolhelpProcessTable, SelfIsThisProgramInItsOwnSession) {
    auto table = platform::make_toolhelp_process_table();
    const auto self = table->self();
    ASSERT_TRUE(self) << self.error();
    const auto& me = *self;
    EXPECT_EQ(me.pid, ::GetCurrentProcessId());
    EXPECT_EQ(me.login_session, session_of(::GetCurrentProcessId()));
    // The test expects uid to be 0 for this process on Windows.
    EXPECT_EQ(me.uid, 0u);
    ASSERT_FALSE(me.image_path.empty());
    // 32768 wide characters covers the longest Windows path; the string is then cut to the length
    // GetModuleFileNameW returns.
    std::wstring exe(32768, L'\0');
    exe.resize(::GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size())));
    EXPECT_TRUE(fs::equivalent(me.image_path, exe)) << me.image_path;
    EXPECT_EQ(me.image_name, utf8(fs::path(exe).filename().native()));
}

TEST(ToolhelpProcessTable, ProcessesOfAnotherSessionAreNotThisSession) {
    auto table = platform::make_toolhelp_process_table();
    const auto self = table->self();
    ASSERT_TRUE(self) << self.error();
    const auto& me = *self;
    const auto listed = table->list();
    ASSERT_TRUE(listed) << listed.error();
    const auto& all = *listed;
    // Searches for any listed process whose session differs from this one.
    auto other = std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.login_session != me.login_session; });
    // Only when under_wine() reports true is a missing other-session process a skip instead of a
    // failure.
    if (other == all.end() && under_wine())
        GTEST_SKIP() << "every process shares one session here (Wine puts all processes in one session); a real "
                        "Windows machine has session 0 services beside the user's session";
    ASSERT_NE(other, all.end()) << "no process of another session listed, though Windows runs its services in session 0";
    // The chosen process's session is checked again through ProcessIdToSessionId before
    // same_session must reject it.
    EXPECT_EQ(other->login_session, session_of(other->pid));
    EXPECT_FALSE(platform::ProcessTable::same_session(me, *other));
}

}  // namespace
