/*
 * Exercises the platform job layer that starts the launcher program. A table checks that
 * split_command_line parses command lines by Windows rules. The GameJob tests start a fake program
 * through JobRun and read back what it reports about its arguments, folder, descriptors and
 * process group. Other tests build a parent with one child inside its group and one that left it,
 * then check that terminate, dropping the handle, or a SIGKILL of the hosting process ends all of
 * them. Exit codes, the keeper process's memory and failed starts are covered too, and
 * no_children_left confirms that nothing is left unreaped.
 */
#include <gtest/gtest.h>

#include "base/command_line.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <set>

#include "game/game_fixture.h"
#include "platform/fs.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// One row of the table: the raw command line and the exact argument vector split_command_line must
// return for it.
struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

class CommandLineSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, FollowsWindowsRules) { EXPECT_EQ(split_command_line(GetParam().line), GetParam().args); }

// Rows cover quoting and runs of spaces and tabs. They also cover the backslash rules: 2n+1
// backslashes before a quote give n backslashes and a literal quote, so a\\\"b becomes a\"b. 2n
// backslashes before a closing quote give n, so "a\\" becomes a\. Backslashes not before a quote
// stay as typed, and a doubled quote inside quotes yields one quote.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplit,
    ::testing::Values(
        SplitCase{R"("C:\Games\ArcaneMP\ArcaneMPLauncher.exe" "arcanemp://127.0.0.1:27016?ticket=abc")",
                  {R"(C:\Games\ArcaneMP\ArcaneMPLauncher.exe)", "arcanemp://127.0.0.1:27016?ticket=abc"}},
        SplitCase{"prog  a\tb ", {"prog", "a", "b"}},
        // The program name is taken verbatim: backslashes there never escape.
        SplitCase{R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
        SplitCase{R"(p "a b" c)", {"p", "a b", "c"}},
        SplitCase{R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        SplitCase{R"(p a\b)", {"p", R"(a\b)"}},
        SplitCase{R"(p "a""b")", {"p", R"(a"b)"}},
        SplitCase{R"(p "")", {"p", ""}}));

// The ArcaneMP stand-in, started in a job the way a launch starts it.
struct JobRun {
    // Scratch folder that holds the fake program and the files it writes; the paths below are
    // built from it with /.
    Sandbox box;
    std::shared_ptr<platform::JobFactory> factory = platform::make_job_factory();

    // Installs the fake at the launcher path inside the sandbox; plan is the argument list the
    // fake acts on, such as --sleep, --exit or --report.
    fs::path program(const std::vector<std::string>& plan) { return install_fake(box / "ArcaneMP/ArcaneMPLauncher.exe", plan); }

    // Wraps both the program path and the link in double quotes, as a launch does, and starts the
    // program in its own folder. On failure the expectation prints the failed step and errno and
    // nullptr is returned, so callers must ASSERT_TRUE the result before using it.
    std::unique_ptr<platform::GameJob> start(const fs::path& program, const std::string& link = "arcanemp://x?ticket=t") {
        auto s = factory->start(program, "\"" + program.string() + "\" \"" + link + "\"", program.parent_path());
        EXPECT_TRUE(s) << "step " << int(s.failed_step()) << " errno " << s.os_error();
        return s ? s.take() : nullptr;
    }
};

// True only when waitpid(-1) finds no child at all (ECHILD); a running child gives 0 and a zombie
// gives its pid, so both count as left behind.
bool no_children_left() {
    int st;
    return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// The fake writes key/value lines to the report; arg, cwd, fd, pid and pgid are read back once the
// file appears.
TEST(GameJob, StartedProgramGetsExactlyItsCommandLineFolderAndNoStrayDescriptors) {
    JobRun run;
    const auto report = run.box / "report.txt";
    const auto prog = run.program({"--report", report.string(), "--sleep", "60000"});
    const std::string link = "arcanemp://127.0.0.1:27016?ticket=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // A descriptor the launcher forgot to mark close-on-exec must not reach the program.
    const int leaked = ::open("/dev/null", O_RDONLY);
    auto job = run.start(prog, link);
    ::close(leaked);
    ASSERT_TRUE(job);
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }));

    EXPECT_EQ(report_values(report, "arg"), (std::vector<std::string>{prog.string(), link}));
    EXPECT_EQ(report_values(report, "cwd"), (std::vector<std::string>{platform::canonical_path(prog.parent_path())->string()}));
    // Only the three standard descriptors may be open in the started program.
    EXPECT_EQ(report_values(report, "fd"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(report_values(report, "pid"), (std::vector<std::string>{std::to_string(job->process_id())}));
    // The program must run in a process group other than the test's own.
    EXPECT_NE(report_values(report, "pgid"), (std::vector<std::string>{std::to_string(::getpgrp())}));

    // 259 is what exit_code reports while the process still runs; after terminate(1) the code
    // becomes the given 1.
    EXPECT_EQ(*job->exit_code(), 259u);
    EXPECT_EQ(*job->active_process_count(), 1u);
    ASSERT_TRUE(job->terminate(1));
    EXPECT_FALSE(process_alive(pid_t(job->process_id())));
    EXPECT_EQ(*job->active_process_count(), 0u);
    EXPECT_EQ(*job->exit_code(), 1u);
}

// plan is passed to the fake; code is the exit code the job must report for that plan.
struct ExitCase {
    const char* name;
    std::vector<std::string> plan;
    std::uint32_t code;
};

class GameJobExitCode : public ::testing::TestWithParam<ExitCase> {};

TEST_P(GameJobExitCode, ReportsTheStartedProcesssCode) {
    JobRun run;
    auto job = run.start(run.program(GetParam().plan));
    ASSERT_TRUE(job);
    // Waits until the code differs from 259, the value reported while the process runs.
    ASSERT_TRUE(eventually([&] { return *job->exit_code() != 259u; }));
    EXPECT_EQ(*job->exit_code(), GetParam().code);
    EXPECT_EQ(*job->active_process_count(), 0u);
}

// --crash must surface as 0xC0000005, the value this row names AccessViolation, not as a
// signal-based code.
INSTANTIATE_TEST_SUITE_P(Table, GameJobExitCode,
                         ::testing::Values(ExitCase{"Zero", {"--exit", "0"}, 0u}, ExitCase{"One", {"--exit", "1"}, 1u},
                                           ExitCase{"Large", {"--exit", "255"}, 255u},
                                           ExitCase{"AccessViolation", {"--crash"}, 0xC0000005u}),
                         [](const auto& info) { return std::string(info.param.name); });

// The started program with one child in its group and one that left the group.
struct Family {
    // Files in which each fake writes its own pid once running; they are read with read_pid_file.
    fs::path child_pid, escaped_pid, parent_pid;
    fs::path program;
};

// The launcher fake starts child via --child and escaped via --detached-child. All three sleep for
// 60 s, so they stay alive until something ends them.
Family make_family(JobRun& run) {
    Family f{run.box / "child.pid", run.box / "escaped.pid", run.box / "parent.pid", {}};
    const auto child = install_fake(run.box / "Game/HogwartsLegacy.exe", {"--pid-file", f.child_pid.string(), "--sleep", "60000"});
    const auto escaped = install_fake(run.box / "Game/Phoenix-Win64-Shipping.exe",
                                      {"--pid-file", f.escaped_pid.string(), "--sleep", "60000"});
    f.program = run.program({"--child", child.string(), "--detached-child", escaped.string(), "--pid-file",
                             f.parent_pid.string(), "--sleep", "60000"});
    return f;
}

TEST(GameJob, TerminateEndsDescendantsThatLeftTheGroup) {
    JobRun run;
    auto family = make_family(run);
    auto job = run.start(family.program);
    ASSERT_TRUE(job);
    const pid_t child = read_pid_file(family.child_pid), escaped = read_pid_file(family.escaped_pid);
    ASSERT_TRUE(child && escaped);
    // The count of three is parent, child and escaped, so the process that left the group still
    // counts in the job.
    ASSERT_TRUE(eventually([&] { return *job->active_process_count() == 3u; }));

    // The parent ending does not take its descendants out of the job.
    ASSERT_EQ(::kill(pid_t(job->process_id()), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return *job->active_process_count() == 2u; }));
    // 137 is 128 plus SIGKILL's number 9, the code reported for a process killed by that signal.
    EXPECT_EQ(*job->exit_code(), 137u);

    ASSERT_TRUE(job->terminate(1));
    EXPECT_FALSE(process_alive(child));
    EXPECT_FALSE(process_alive(escaped));
    EXPECT_EQ(*job->active_process_count(), 0u);
    EXPECT_EQ(*job->exit_code(), 137u);  // it had already ended with its own code
}

// Destroying the GameJob must end the parent and both descendants, and must leave no unreaped
// child behind in the test.
TEST(GameJob, DroppingTheHandleEndsEverything) {
    JobRun run;
    auto family = make_family(run);
    auto job = run.start(family.program);
    ASSERT_TRUE(job);
    const pid_t parent = read_pid_file(family.parent_pid), child = read_pid_file(family.child_pid),
                escaped = read_pid_file(family.escaped_pid);
    ASSERT_TRUE(parent && child && escaped);
    job.reset();
    EXPECT_TRUE(eventually([&] { return !process_alive(parent) && !process_alive(child) && !process_alive(escaped); }));
    EXPECT_TRUE(no_children_left());
}

// Resident kB of the mapping of `pid` that holds `address`; 0 when none does.
long resident_at(pid_t pid, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    bool holds = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream in(line);
        std::string first, second;
        in >> first >> second;
        // Mapping header lines begin with an address range such as 1000-3000, whose first token
        // has no trailing colon, while field lines such as Rss: end in one. holds records whether
        // the latest range contains the address, for example 0x2000 within 1000-3000. The first
        // Rss: value under a matching header is returned in kB.
        if (first.back() != ':') {
            const auto dash = first.find('-');
            holds = std::stoull(first.substr(0, dash), nullptr, 16) <= at && at < std::stoull(first.substr(dash + 1), nullptr, 16);
        } else if (first == "Rss:" && holds) {
            return std::stol(second);
        }
    }
    return 0;
}

// The keeper outlives the page while the player plays: it must not hold on to what the
// launcher had in memory when the game started, or the launcher hidden in the tray keeps
// costing it.
TEST(GameJob, KeeperHoldsNoneOfTheLaunchersMemory) {
    JobRun run;
    // Memory the launcher uses when the game starts and lets go of after.
    constexpr std::size_t k_block = 64u << 20;
    std::vector<char> block(k_block);
    // Writing one byte in each 4096-byte page makes every page of the 64 MiB block resident.
    for (std::size_t i = 0; i < k_block; i += 4096) block[i] = char(i >> 12);
    // Requires more than half of 65536 kB, that is 32768 kB, to be resident in the test before the
    // start, so the later check means something.
    ASSERT_GT(resident_at(::getpid(), block.data()), long(k_block >> 10) / 2);
    auto job = run.start(run.program({"--sleep", "60000"}));
    ASSERT_TRUE(job);
    // The keeper is found as the leader of the started program's process group, which must differ
    // from the test's group.
    const pid_t keeper = ::getpgid(pid_t(job->process_id()));
    ASSERT_GT(keeper, 0);
    ASSERT_NE(keeper, ::getpgrp());
    // The keeper may hold less than one eighth of the block, 8192 kB, resident at that address.
    EXPECT_LT(resident_at(keeper, block.data()), long(k_block >> 10) / 8) << "the keeper shares the launcher's memory";
    // The keeper must run its own executable image named tolvane-job-keeper.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe").filename(), "tolvane-job-keeper");
    EXPECT_EQ(*job->exit_code(), 259u) << "the keeper keeps the job";
}

TEST(GameJob, LauncherKilledWithSigkillTakesTheGameWithIt) {
    JobRun run;
    auto family = make_family(run);
    const auto ready = run.box / "started.pid";
    // The host process is given the program and a file, from which the started pid is read.
    // Killing the host with SIGKILL, which cannot be caught, must still end the started program
    // and both of its descendants.
    Spawned host(job_host_program(), {family.program.string(), ready.string()});
    const pid_t started = read_pid_file(ready), child = read_pid_file(family.child_pid),
                escaped = read_pid_file(family.escaped_pid);
    ASSERT_TRUE(started && child && escaped);
    ASSERT_TRUE(process_alive(started));

    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(started) && !process_alive(child) && !process_alive(escaped); }));
}

// program and folder are joined to the sandbox; os_error is the errno that the failed
// create_process step must report.
struct StartFailure {
    const char* name;
    const char* program;  // relative to the sandbox
    const char* folder;
    int os_error;
};

class GameJobStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(GameJobStartFailure, NamesTheStepAndLeavesNothingBehind) {
    const auto& c = GetParam();
    JobRun run;
    // Both the working fake and a text file exist, so only the path or folder chosen by the row
    // makes the start fail.
    run.program({"--sleep", "60000"});
    run.box.write("ArcaneMP/readme.txt", "not a program");
    auto s = run.factory->start(run.box / c.program, "\"x\" \"y\"", run.box / c.folder);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.failed_step(), platform::JobStartStep::create_process);
    EXPECT_EQ(s.os_error(), c.os_error);
    // A failed start must leave no child, whether running or unreaped.
    EXPECT_TRUE(no_children_left());
}

// A missing file gives ENOENT, a text file that is not executable gives EACCES, and a missing
// working folder gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Table, GameJobStartFailure,
    ::testing::Values(StartFailure{"MissingProgram", "ArcaneMP/Missing.exe", "ArcaneMP", ENOENT},
                      StartFailure{"NotExecutable", "ArcaneMP/readme.txt", "ArcaneMP", EACCES},
                      StartFailure{"MissingFolder", "ArcaneMP/ArcaneMPLauncher.exe", "NoSuchFolder", ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
