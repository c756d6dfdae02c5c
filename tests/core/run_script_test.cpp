#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "fixtures/sandbox.h"

using namespace tolvane;

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The demo script on a fresh machine: it must build the launcher and the simulator (which
// brings its stand-ins), not the whole test suite, and say what it builds. A cmake that
// records its arguments and stops at the build stands in for the real one.
TEST(RunScript, BuildsOnlyWhatTheDemoNeedsAndSaysSo) {
    test::Sandbox box;
    box.write("scripts/run.sh", test::Sandbox::read(std::filesystem::path(TOLVANE_TEST_SOURCE_DIR) / ".." / "scripts" / "run.sh"));
    box.write("scripts/install-deps.sh", "exit 0\n");
    const auto cmake = box.write("bin/cmake", "#!/bin/sh\necho \"$*\" >>\"$CMAKE_LOG\"\n"
                                              "case \"$1\" in --build) exit 7 ;; esac\n");
    std::filesystem::permissions(cmake, std::filesystem::perms::owner_all);

    const std::string command = "cd '" + box.root().string() + "' && PATH='" + (box / "bin").string() +
                                "':\"$PATH\" CMAKE_LOG='" + (box / "cmake.log").string() +
                                "' bash scripts/run.sh 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << output;  // stopped at the stand-in's build

    std::vector<std::string> builds;
    std::istringstream log(test::Sandbox::read(box / "cmake.log"));
    for (std::string line; std::getline(log, line);)
        if (line.rfind("--build", 0) == 0) builds.push_back(line);
    ASSERT_EQ(builds.size(), 1u) << test::Sandbox::read(box / "cmake.log");
    const auto args = words(builds[0]);
    const auto target = std::find(args.begin(), args.end(), "--target");
    ASSERT_NE(target, args.end()) << builds[0];
    EXPECT_EQ(std::vector<std::string>(target + 1, args.end()),
              (std::vector<std::string>{"tolvane-launcher", "tolvane-simulator"}));

    // Before the build starts, one line tells the player what is being built.
    const auto said = words(output);
    EXPECT_NE(std::find(said.begin(), said.end(), "tolvane-launcher"), said.end()) << output;
    EXPECT_NE(std::find(said.begin(), said.end(), "tolvane-simulator"), said.end()) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

}  // namespace
