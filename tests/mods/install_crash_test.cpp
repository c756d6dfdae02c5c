// Fault injection: the install transaction runs in a real child process that is killed
// with SIGKILL right after each file operation in turn. After every kill nothing of the
// player's may be lost and the leftover state must block the next run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "fixtures/sandbox.h"
#include "mods/mod_fixture.h"

using namespace tolvane;
namespace stdfs = std::filesystem;

namespace {

const std::string k_child = std::string(TOLVANE_TEST_BIN_DIR) + "/install_crash_child";

struct ChildRun {
    std::vector<std::string> lines;
    bool killed = false;
};

// Starts the child; when it reports a stop, kills it with SIGKILL.
ChildRun run_child(const stdfs::path& root, long stop_after) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::string n = std::to_string(stop_after);
        execl(k_child.c_str(), k_child.c_str(), root.c_str(), n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    ChildRun run;
    std::string buf;
    char c;
    while (read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            buf.push_back(c);
            continue;
        }
        run.lines.push_back(buf);
        if (buf.rfind("stopped ", 0) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        buf.clear();
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!run.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.lines.push_back("bad exit");
    return run;
}

std::vector<stdfs::path> children_of(const stdfs::path& dir) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

// Numbered (finished) backup run folders of one root.
std::vector<stdfs::path> run_folders(const stdfs::path& root) {
    std::vector<stdfs::path> out;
    for (const auto& p : children_of(root))
        if (mods::is_run_number(p.filename().string()) && stdfs::is_directory(stdfs::symlink_status(p))) out.push_back(p);
    return out;
}

// Every way the world can be wrong after a kill; empty when the invariant holds.
std::vector<std::string> losses(const test::CrashWorld& w) {
    std::vector<std::string> found;
    const auto& L = w.layout;
    std::vector<stdfs::path> rollbacks;
    for (const auto& p : children_of(L.mods))
        if (p.filename().string().rfind(".tolvane-mod-rollback-", 0) == 0) rollbacks.push_back(p);

    for (const auto& [name, tree] : w.foreign) {
        bool safe = test::holds_tree(L.mods / name, tree);
        for (const auto& r : rollbacks)
            for (const auto& parked : children_of(r)) safe = safe || test::holds_tree(parked, tree);
        for (const auto& root : {L.backup_root, L.second_root})
            for (const auto& f : run_folders(root)) safe = safe || test::holds_tree(f / name, tree);
        if (!safe) found.push_back("foreign entry lost: " + name);
    }

    // Under a manifest name there is either what was there before or the complete new file.
    std::map<std::string, std::vector<std::string>> allowed{
        {"Keep.pak", {w.keep}},          {"Stale.pak", {w.stale_old, w.stale_new}}, {"Opt.pak", {w.opt}},
        {"New.utoc", {w.new_utoc}},      {"New.ucas", {w.new_ucas}}};
    for (const auto& [name, contents] : allowed) {
        const auto p = L.mods / name;
        if (!stdfs::exists(stdfs::symlink_status(p))) continue;
        auto bytes = test::read_bytes(p);
        if (std::find(contents.begin(), contents.end(), bytes) == contents.end())
            found.push_back("half-written or wrong file under its final name: " + name);
    }

    // A leftover rollback folder must stop the next run with the player-facing text.
    if (!rollbacks.empty()) {
        auto sel = mods::select_mod_files(w.files, w.opt_outs);
        auto scan = mods::scan_mods_folder(L.mods, sel, w.files, {});
        const std::string want = "พบไฟล์พักจากการติดตั้งก่อนหน้า ตรวจที่ " + rollbacks.front().string() + " ก่อนเข้าคิว";
        if (scan || (rollbacks.size() == 1 && scan.error() != want))
            found.push_back("leftover rollback folder does not block the next run");
    }
    return found;
}

TEST(InstallCrash, NothingIsLostWhenKilledAfterAnyFileOperation) {
    test::Sandbox box;

    // A clean run first: it must succeed and tells how many operations there are.
    const auto clean_root = box / "clean";
    test::CrashWorld clean(clean_root);
    clean.build();
    auto full = run_child(clean_root, 0);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.lines.size(), 2u) << (full.lines.empty() ? "" : full.lines.back());
    ASSERT_EQ(full.lines[1], "ok 4");  // notes, the Thai name, the tree, the old download
    const long total = std::stol(full.lines[0].substr(4));
    ASSERT_GT(total, 30);
    EXPECT_TRUE(losses(clean).empty());
    const auto done = children_of(clean.layout.mods);
    EXPECT_EQ(done.size(), 4u);  // Keep, Stale (new), New.utoc, New.ucas
    EXPECT_EQ(test::read_bytes(clean.layout.mods / "Stale.pak"), clean.stale_new);

    std::map<std::string, int> by_op;
    std::vector<std::string> all_losses;
    long covered = 0;
    for (long n = 1; n <= total; ++n) {
        const auto root = box / ("kill-" + std::to_string(n));
        test::CrashWorld w(root);
        w.build();
        auto run = run_child(root, n);
        ASSERT_TRUE(run.killed) << "operation " << n << " did not stop the child";
        std::istringstream stopped(run.lines.back());
        std::string word, op;
        long at = 0;
        stopped >> word >> at >> op;
        ASSERT_EQ(at, n);
        ++by_op[op];
        ++covered;
        for (const auto& l : losses(w)) all_losses.push_back("after operation " + std::to_string(n) + " (" + op + "): " + l);
        stdfs::remove_all(root);
    }
    EXPECT_EQ(covered, total);
    EXPECT_TRUE(all_losses.empty()) << testing::PrintToString(all_losses);

    std::ostringstream summary;
    summary << "kill points covered: " << covered << " of " << total << "; losses: " << all_losses.size() << "; by operation:";
    for (const auto& [op, count] : by_op) summary << ' ' << op << '=' << count;
    std::cout << summary.str() << '\n';
    RecordProperty("kill_points", static_cast<int>(covered));
    RecordProperty("losses", static_cast<int>(all_losses.size()));
    EXPECT_GT(by_op["rename"], 0);
    EXPECT_GT(by_op["create_file"], 0);
    EXPECT_GT(by_op["flush"], 0);
    EXPECT_GT(by_op["remove_file"], 0);
}

}  // namespace
