// The cache file is written by a real child process killed with SIGKILL right after each
// file operation of the write in turn; whatever it left, the next scan through the cache
// gives the verdicts of a full hash.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "mods/digest_fixture.h"

using namespace tolvane;
using namespace tolvane::mods;
namespace stdfs = std::filesystem;

namespace {

const std::string k_child = std::string(TOLVANE_TEST_BIN_DIR) + "/digest_crash_child";

// Runs the child; kills it when it reports a stop. The child's last line.
std::string run_child(const stdfs::path& root, long stop_after) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string n = std::to_string(stop_after);
        execl(k_child.c_str(), k_child.c_str(), root.c_str(), n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line, last;
    char c;
    while (read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        last = line;
        line.clear();
        if (last.rfind("stopped ", 0) == 0) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "bad exit after: " + last;
    return last;
}

TEST(DigestCacheCrash, KilledDuringTheWriteLeavesOldOrNewNeverWrong) {
    for (long stop = 1;; ++stop) {
        SCOPED_TRACE("stopped after operation " + std::to_string(stop));
        test::Sandbox box;
        test::DigestWorld w(box.root());
        w.build();
        {
            auto first = DigestCache::load(w.layout.local_data, w.layout.mods, true, test::clock_ahead_ns);
            ASSERT_TRUE(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &first));
            first.save();
        }
        const std::string before = test::read_bytes(w.cache_file());
        // A.pak changes under its old times, so the child has a new digest to write.
        {
            struct stat st {};
            ASSERT_EQ(::stat((w.layout.mods / "A.pak").c_str(), &st), 0);
            int fd = ::open((w.layout.mods / "A.pak").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "zz", 2, 0), 2);
            ::close(fd);
            struct timespec times[2] = {st.st_mtim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, (w.layout.mods / "A.pak").c_str(), times, 0), 0);
        }

        const std::string last = run_child(box.root(), stop);
        ASSERT_TRUE(last.rfind("stopped ", 0) == 0 || last.rfind("ops ", 0) == 0) << last;

        // The file holds the old text or a whole new one.
        const std::string after = test::read_bytes(w.cache_file());
        EXPECT_TRUE(after == before || parse_digest_cache(after, w.layout.mods)) << after;
        auto cache = DigestCache::load(w.layout.local_data, w.layout.mods, true, test::clock_ahead_ns);
        cache.check_manifest(w.files);
        EXPECT_EQ(test::verdicts(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &cache)),
                  test::verdicts(scan_mods_folder(w.layout.mods, w.files, w.files, {})));
        EXPECT_EQ(test::verdicts(scan_mods_folder(w.layout.mods, w.files, w.files, {})), "B.ucas,|A.pak,C.pak,|notes.txt,");

        if (last.rfind("ops ", 0) == 0) {
            EXPECT_GE(stop, 3) << "the write has a temporary file, its bytes and a flush";
            EXPECT_NE(after, before);
            break;
        }
    }
}

}  // namespace
