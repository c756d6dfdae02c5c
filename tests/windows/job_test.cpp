/*
 * Drives the platform job factory end to end against a helper program copied into a Thai-named
 * folder. Each test starts the helper with flags such as --report, --exit, --spawn or --sleep. It
 * then checks what the started process saw, and the exit code and live-process count the job
 * reports. It also checks that terminating or dropping the job ends everything started under it.
 * Start failures come from one table, which checks the reported step and system error and that the
 * test's own handle count does not change; open_process is covered separately.
 */
#include <gtest/gtest.h>

#include "platform/job.h"
#include "windows/process_fixture.h"
#include "windows/under_wine.h"

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The game stand-in, copied under the name the launch starts, in a fresh folder.
struct JobRun {
    // Members initialise in declaration order, so box exists before program is copied into it.
    TempFolder box;
    std::shared_ptr<platform::JobFactory> factory = platform::make_job_factory();
    fs::path program = copy_helper(L"job_game", box / L"เกม ArcaneMP" / L"ArcaneMPLauncher.exe");

    // Builds the command line as the quoted program path followed by args, with the program's
    // folder as working folder. A failed start is recorded as a non-fatal failure naming the step
    // and OS error, and nullptr is returned so callers can assert on it.
    std::unique_ptr<platform::GameJob> start(const std::string& args) {
        auto s = factory->start(program, "\"" + utf8(program.native()) + "\" " + args, program.parent_path());
        EXPECT_TRUE(s) << "step " << int(s.failed_step()) << " error " << s.os_error();
        return s ? s.take() : nullptr;
    }
    // Quoting keeps a path with spaces, like the Thai folder name, as one argument.
    std::string quoted(const fs::path& p) const { return "\"" + utf8(p.native()) + "\""; }
};

// The helper writes key/value lines to the report file; comparing against a one-element vector
// also checks that each key was written exactly once.
TEST(GameJob, StartedProgramGetsExactlyItsCommandLineAndFolderAndNoInheritableHandle) {
    JobRun run;
    const fs::path report = run.box / L"report.txt";
    // An inheritable handle the launcher happens to hold must not reach the program.
    const fs::path marker = run.box / L"marker-handle.txt";
    // The TRUE field makes the handle inheritable, so it would reach the child if the start let
    // inheritable handles through.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE leaked = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
    const std::string link = "arcanemp://127.0.0.1:27016?ticket=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::string line = run.quoted(run.program) + " \"" + link + "\" --report " + run.quoted(report) +
                             " --check-handle " + std::to_string(reinterpret_cast<std::uintptr_t>(leaked)) +
                             " --sleep 600000";
    // The handle is closed only after the start, so it is open during process creation; its
    // numeric value tells the helper which handle to name in its report.
    auto s = run.factory->start(run.program, line, run.program.parent_path());
    ::CloseHandle(leaked);
    ASSERT_TRUE(s) << "step " << int(s.failed_step()) << " error " << s.os_error();
    auto job = s.take();
    // Wine keeps a just-renamed file open in the writer for a moment, so wait for it to read.
    ASSERT_TRUE(eventually([&] { return !report_values(report, "pid").empty(); }));

    EXPECT_EQ(report_values(report, "cmdline"), std::vector<std::string>{line});
    EXPECT_EQ(report_values(report, "cwd"), std::vector<std::string>{utf8(run.program.parent_path().native())});
    EXPECT_EQ(report_values(report, "pid"), std::vector<std::string>{std::to_string(job->process_id())});
    const auto handle = report_values(report, "handle");
    ASSERT_EQ(handle.size(), 1u);
    // Whatever the helper finds under that value, it must not be the marker file.
    EXPECT_EQ(handle[0].find("marker-handle"), std::string::npos) << handle[0];

    // 259 is what exit_code gives while the process runs; it sleeps 600000 ms here. After
    // terminate(1) returns, the process is already gone and the count is 0, so terminate does not
    // return early.
    EXPECT_EQ(*job->exit_code(), 259u);
    EXPECT_EQ(*job->active_process_count(), 1u);
    ASSERT_TRUE(job->terminate(1));
    EXPECT_FALSE(process_alive(job->process_id()));
    EXPECT_EQ(*job->active_process_count(), 0u);
    EXPECT_EQ(*job->exit_code(), 1u);
}

struct ExitCase {
    const char* name;
    const char* code;
    std::uint32_t expected;
};

class GameJobExitCode : public ::testing::TestWithParam<ExitCase> {};

TEST_P(GameJobExitCode, ReportsTheStartedProcesssCode) {
    JobRun run;
    auto job = run.start(std::string("--exit ") + GetParam().code);
    ASSERT_TRUE(job);
    // Polls until the code moves off 259, the running value seen in the first test.
    ASSERT_TRUE(eventually([&] { return *job->exit_code() != 259u; }));
    EXPECT_EQ(*job->exit_code(), GetParam().expected);
    EXPECT_TRUE(eventually([&] { return *job->active_process_count() == 0u; }));
}

// 3221225477 is 0xC0000005 in decimal and lies above the signed 32-bit range, so this row checks
// the full unsigned code comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Table, GameJobExitCode,
                         ::testing::Values(ExitCase{"Zero", "0", 0u}, ExitCase{"One", "1", 1u},
                                           ExitCase{"AccessViolationCode", "3221225477", 0xC0000005u}),
                         [](const auto& info) { return std::string(info.param.name); });

// The started program and the game it started, as ArcaneMP starts Hogwarts Legacy.
struct Family {
    fs::path game_pid_file;
    DWORD started = 0, game = 0;
};

// The helper launches a second copy named as the game and writes its pid to game.pid. On a failed
// start, job stays null and both pids stay 0, which callers assert on.
Family start_family(JobRun& run, std::unique_ptr<platform::GameJob>& job) {
    Family f{run.box / L"game.pid"};
    const fs::path game = copy_helper(L"job_game", run.box / L"Game" / L"HogwartsLegacy.exe");
    job = run.start("--spawn " + run.quoted(game) + " " + run.quoted(f.game_pid_file) + " --sleep 600000");
    if (!job) return f;
    f.started = job->process_id();
    f.game = read_pid_file(f.game_pid_file);
    return f;
}

TEST(GameJob, TerminateEndsWhatTheStartedProgramStartedAndKeepsItsOwnCode) {
    JobRun run;
    std::unique_ptr<platform::GameJob> job;
    const Family family = start_family(run, job);
    ASSERT_TRUE(job && family.game);
    // Two means the started program plus the game it spawned.
    ASSERT_TRUE(eventually([&] { return *job->active_process_count() == 2u; }));

    // The started program ending does not take the game out of the job.
    int open_error = 0;
    auto started = platform::open_process(family.started, open_error);
    ASSERT_TRUE(started) << open_error;
    EXPECT_FALSE(started->has_exited());
    // The started program is ended through a separately opened handle with code 7, outside the
    // job's own terminate.
    EXPECT_EQ(started->terminate(7), 0);
    EXPECT_TRUE(started->wait_exit(10'000));
    ASSERT_TRUE(eventually([&] { return *job->active_process_count() == 1u; }));
    // The job's exit code follows the started program, not the game.
    EXPECT_EQ(*job->exit_code(), 7u);
    EXPECT_TRUE(process_alive(family.game));

    ASSERT_TRUE(job->terminate(1));
    EXPECT_FALSE(process_alive(family.game));
    EXPECT_EQ(*job->active_process_count(), 0u);
    // Still 7 after the job ends the game with 1: terminate does not overwrite an already recorded
    // code.
    EXPECT_EQ(*job->exit_code(), 7u);
}

TEST(GameJob, DroppingTheJobEndsEverything) {
    JobRun run;
    std::unique_ptr<platform::GameJob> job;
    const Family family = start_family(run, job);
    ASSERT_TRUE(job && family.game);
    // Destroying the job must end both processes before reset returns.
    job.reset();
    // Gone by the time the drop returns, so a scan right after it finds nothing.
    EXPECT_FALSE(process_alive(family.started));
    EXPECT_FALSE(process_alive(family.game));
}

// The job here lives inside the job_launcher helper's process, so killing that process with
// TerminateProcess must still end both the started program and the game.
TEST(GameJob, LauncherKilledTakesTheGameWithIt) {
    TempFolder box;
    const fs::path started_program = copy_helper(L"job_game", box / L"เกม ArcaneMP" / L"ArcaneMPLauncher.exe");
    const fs::path game = copy_helper(L"job_game", box / L"Game" / L"HogwartsLegacy.exe");
    const fs::path ready = box / L"started.pid", game_pid = box / L"game.pid";
    Started launcher(helper_program(L"job_launcher"),
                     L"\"" + started_program.native() + L"\" \"" + ready.native() + L"\" --spawn \"" + game.native() +
                         L"\" \"" + game_pid.native() + L"\" --sleep 600000");
    const DWORD started = read_pid_file(ready), game_process = read_pid_file(game_pid);
    // The pids go to the reaper before the asserts below, so registration happens even when a
    // later assert fails.
    Reaper reaper;
    reaper.add(started);
    reaper.add(game_process);
    ASSERT_TRUE(started && game_process);
    ASSERT_TRUE(process_alive(started) && process_alive(game_process));

    ASSERT_TRUE(::TerminateProcess(launcher.handle(), 9));
    // Polled, since killing the launcher does not wait for the processes it started.
    EXPECT_TRUE(eventually([&] { return !process_alive(started) && !process_alive(game_process); }));
}

struct StartFailure {
    const char* name;
    const wchar_t* program;  // relative to the folder
    const wchar_t* working_folder;
    std::string command_line;
    int os_error;
};

const StartFailure k_start_failures[] = {
    {"MissingProgram", L"เกม ArcaneMP\\Missing.exe", L"เกม ArcaneMP", "\"x\" \"y\"", 2},
    {"NotAProgram", L"เกม ArcaneMP\\readme.txt", L"เกม ArcaneMP", "\"x\" \"y\"", 193},
    {"MissingFolder", L"เกม ArcaneMP\\ArcaneMPLauncher.exe", L"NoSuchFolder", "\"x\" \"y\"", 267},
    {"NulInCommandLine", L"เกม ArcaneMP\\ArcaneMPLauncher.exe", L"เกม ArcaneMP", std::string("\"x\"\0 --exit 0", 13), 87},
    {"CommandLineNotUtf8", L"เกม ArcaneMP\\ArcaneMPLauncher.exe", L"เกม ArcaneMP", "\"x\" \xff\xfe", 1113},
};

// readme.txt is rewritten on each call so the NotAProgram row has a real file that is not a
// program; each row's program and working folder are resolved under the box.
platform::JobStart start_failing(JobRun& run, const StartFailure& c) {
    std::ofstream(run.box / L"เกม ArcaneMP" / L"readme.txt") << "not a program";
    return run.factory->start(run.box / c.program, c.command_line, run.box / c.working_folder);
}

class GameJobStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(GameJobStartFailure, NamesTheStepAndTheSystemCode) {
    JobRun run;
    auto s = start_failing(run, GetParam());
    ASSERT_FALSE(s);
    // Every row is expected to fail at the create_process step, not earlier.
    EXPECT_EQ(s.failed_step(), platform::JobStartStep::create_process);
    EXPECT_EQ(s.os_error(), GetParam().os_error);
}

INSTANTIATE_TEST_SUITE_P(Table, GameJobStartFailure, ::testing::ValuesIn(k_start_failures),
                         [](const auto& info) { return std::string(info.param.name); });

// 0 when the count cannot be read.
DWORD own_handle_count() {
    DWORD n = 0;
    // Callers treat 0 as "unknown", not as a real count.
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &n)) return 0;
    return n;
}

TEST(GameJob, FailedStartsLeaveNoHandleBehind) {
    JobRun run;
    const DWORD before = own_handle_count();
    if (before == 0 && under_wine())
        GTEST_SKIP() << "Wine reports a handle count of 0 for every process, so a job or process handle left "
                        "open by a failed start cannot be seen here";
    // On Windows a process always holds handles: no count means a leak could not be seen.
    ASSERT_NE(before, 0u) << "the process handle count could not be read";
    // All rows run in one process against one baseline, so a handle left by any failed start shows
    // up as a changed count.
    for (const auto& c : k_start_failures) {
        ASSERT_FALSE(start_failing(run, c)) << c.name;
        EXPECT_EQ(own_handle_count(), before) << c.name;
    }
}

TEST(OpenProcess, GivesTheRightsToWaitForAndEndAProcessAndRefusesAnEndedOne) {
    TempFolder box;
    Started game(copy_helper(L"job_game", box / L"HogwartsLegacy.exe"), L"--sleep 600000");
    // Starts at -1 so the check below proves a successful open writes 0.
    int open_error = -1;
    auto process = platform::open_process(game.pid(), open_error);
    ASSERT_TRUE(process) << open_error;
    EXPECT_EQ(open_error, 0);
    EXPECT_FALSE(process->has_exited());
    // A timeout of 0 returns at once, false for a running process.
    EXPECT_FALSE(process->wait_exit(0));
    EXPECT_EQ(process->terminate(5), 0);
    EXPECT_TRUE(process->wait_exit(10'000));
    DWORD code = 0;
    // Reading the code through the test's own handle confirms terminate(5) set it.
    ASSERT_TRUE(::GetExitCodeProcess(game.handle(), &code));
    EXPECT_EQ(code, 5u);

    // Id 0 is the idle process, which no program may open this way.
    EXPECT_EQ(platform::open_process(0, open_error), nullptr);
    // A refused open returns nullptr and leaves the system error in open_error.
    EXPECT_EQ(open_error, 87);
}

}  // namespace
