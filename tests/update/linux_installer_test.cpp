#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "update/failed_update.h"
#include "update_fixture.h"

namespace tolvane::test {
namespace {

// One player's data folder, the installers made for it and what the stand-in launchers
// noted when they started.
struct Install {
    Sandbox box;
    fs::path data = box / "data";
    fs::path root = data / "tolvane-launcher";
    fs::path notes = box / "notes.txt";
    fs::path record = data / "com.tavomirkelrp.launcher" / "update-failed.txt";

    HandOver hand_over() const {
        HandOver h;
        h.env = {"XDG_DATA_HOME=" + data.string()};
        h.stderr_file = box / "installer-stderr.txt";
        return h;
    }
    fs::path installer(const std::string& version, const std::string& tag, const std::string& then = "exit 0",
                       std::size_t filler = 0, bool launcher = true) {
        return make_installer(box.root(), version, tag, notes, then, filler, launcher);
    }
    int install(const std::string& version, const std::string& tag) { return hand_over().run(installer(version, tag)); }
    std::vector<std::string> started() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(notes));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string why() const { return slurp(box / "installer-stderr.txt"); }
    // A version folder made by hand, with a stand-in launcher.
    void add_version(const std::string& name) const {
        fs::create_directories(root / "versions" / name);
        spit(root / "versions" / name / "tolvane-launcher", "#!/bin/sh\necho " + name + " >> '" + notes.string() + "'\n");
        fs::permissions(root / "versions" / name / "tolvane-launcher", fs::perms::owner_all);
    }
};

// The note the installer leaves, as the launcher reads it.
std::optional<FailedUpdate> note_in(const fs::path& record) {
    if (!fs::exists(record)) return std::nullopt;
    return parse_failed_update(slurp(record));
}

// A folder whose programs stand in for system tools, put first in PATH.
std::string path_with(const fs::path& dir, const std::map<std::string, std::string>& tools) {
    fs::create_directories(dir);
    for (const auto& [name, body] : tools) {
        spit(dir / name, "#!/bin/sh\n" + body);
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    return "PATH=" + dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}
// The real tool behind a stand-in of the same name.
const std::string k_real = "\"$(PATH=\"${PATH#*:}\" command -v \"${0##*/}\")\"";

// Whether a child of `parent` runs the program `name`.
bool has_child(pid_t parent, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != name) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) return true;
    }
    return false;
}

// Every install switches `current`, starts the new launcher from it and clears the note an
// earlier failed update left. Only the file the launcher handed over goes; one the player
// started stays theirs.
TEST(LinuxInstaller, SwitchesTheCurrentVersionStartsItAndRemovesOnlyAHandedOverFile) {
    Install in;
    const struct {
        const char* tag;
        bool passive;
    } runs[] = {{"first", true}, {"second", false}, {"third", true}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.tag);
        fs::create_directories(in.record.parent_path());
        spit(in.record, "version=0.1.13\nreason=start\ndetail=exit status 3\n");
        const fs::path installer = in.installer("0.1.13", r.tag);
        HandOver h = in.hand_over();
        h.passive = r.passive;
        ASSERT_EQ(h.run(installer), 0) << in.why();
        EXPECT_EQ(fs::exists(installer), !r.passive);
        // The new launcher started from the new folder, after the switch.
        EXPECT_EQ(in.started().back(), r.tag);
        EXPECT_NE(slurp(in.root / "current" / "tolvane-launcher").find(r.tag), std::string::npos);
        EXPECT_FALSE(fs::exists(in.record));
    }
    EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.13-3"));
    // The version in use and the one before it are kept.
    EXPECT_EQ(listing(in.root / "versions"), (std::vector<std::string>{"0.1.13-2", "0.1.13-3"}));
}

// The new version's files and folder reach the disk before `current` names it, and the
// link itself after the switch: seen in the system calls of a whole install.
TEST(LinuxInstaller, FlushesTheNewVersionBeforeTheSwitchAndTheLinkAfter) {
    if (!run_program({"strace", "-qq", "-o", "/dev/null", "true"})) GTEST_SKIP() << "strace cannot trace here";
    Install in;
    const fs::path trace = in.box / "trace.txt";
    ASSERT_TRUE(run_program({"env", "XDG_DATA_HOME=" + in.data.string(), "strace", "-f", "-qq", "-y", "-e",
                             "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace.string(), "sh",
                             in.installer("0.1.13", "new").string()}));
    const fs::path root = fs::canonical(in.root);
    const fs::path target = root / "versions" / "0.1.13-1";
    std::vector<std::string> before, after;  // the folders and files flushed, around the switch
    bool switched = false;
    std::istringstream lines(slurp(trace));
    for (std::string l; std::getline(lines, l);) {
        if (l.find("rename") != std::string::npos && l.find("/current\"") != std::string::npos &&
            l.ends_with("= 0"))
            switched = true;
        const auto at = l.find("sync(");
        const auto open = l.find('<', at), close = l.find(">)", at);
        if (at == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
        (switched ? after : before).push_back(l.substr(open + 1, close - open - 1));
    }
    ASSERT_TRUE(switched) << slurp(trace);
    const auto has = [](const std::vector<std::string>& v, const fs::path& p) {
        return std::find(v.begin(), v.end(), p.string()) != v.end();
    };
    for (const fs::path& p : {target / "tolvane-launcher", target / "tolvane-headless", target, root / "versions"})
        EXPECT_TRUE(has(before, p)) << p << " not flushed before the switch\n" << slurp(trace);
    EXPECT_TRUE(has(after, root)) << "the link not flushed after the switch\n" << slurp(trace);
}

// A link in the place of the install folder or of `versions` is refused before anything
// changes where it points; one put in the place of `versions` while the new launcher
// starts leaves the pruning undone.
TEST(LinuxInstaller, LinkedFoldersAreNeverFollowed) {
    struct Case {
        const char* what;
        const char* linked;  // which folder is a link to the player's folder
        bool at_start;       // or made so by the new launcher
    } cases[] = {
        {"the install folder", "tolvane-launcher", true},
        {"versions", "tolvane-launcher/versions", true},
        {"versions, while the new launcher starts", "tolvane-launcher/versions", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install in;
        const fs::path player = in.box / "player";
        for (const char* f : {"photo-1.png", "photo-2.png", "photo-3.png"}) {
            fs::create_directories(player / f);
            spit(player / f / "data", f);
        }
        fs::permissions(player, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const fs::path link = in.data / c.linked;
        std::string then = "exit 0";
        if (c.at_start) {
            fs::create_directories(link.parent_path());
            fs::create_symlink(player, link);
        } else {
            ASSERT_EQ(in.install("0.1.11", "older"), 0) << in.why();
            ASSERT_EQ(in.install("0.1.12", "old"), 0) << in.why();
            then = "mv '" + link.string() + "' '" + link.string() + ".real' && ln -s '" + player.string() + "' '" +
                   link.string() + "'";
        }
        const int status = in.hand_over().run(in.installer("0.1.13", "new", then));
        EXPECT_EQ(listing(player), (std::vector<std::string>{"photo-1.png", "photo-2.png", "photo-3.png"}));
        EXPECT_EQ(fs::status(player).permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        if (c.at_start) {
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(in.started().empty());
            auto note = note_in(in.record);
            ASSERT_TRUE(note) << in.why();
            EXPECT_EQ(note->reason, "switch");
            EXPECT_NE(note->detail.find("is a symbolic link"), std::string::npos) << note->detail;
        } else {
            EXPECT_EQ(status, 0) << in.why();
            EXPECT_EQ(in.started().back(), "new");
            EXPECT_EQ(listing(in.data / (std::string(c.linked) + ".real")),
                      (std::vector<std::string>{"0.1.11-1", "0.1.12-1", "0.1.13-1"}));
        }
    }
}

// A second installer waits until the first has finished: it neither prunes the version the
// first one is unpacking nor switches under it.
TEST(LinuxInstaller, OneInstallerAtATime) {
    Install in;
    ASSERT_EQ(in.install("0.1.12", "old"), 0) << in.why();
    const fs::path unpacked = in.box / "unpacked", go = in.box / "go";
    HandOver first = in.hand_over();
    // The first one's tar unpacks, then holds it there until told to go on.
    first.env.push_back(path_with(in.box / "tools", {{"tar", k_real + " \"$@\"\ntouch '" + unpacked.string() +
                                                                 "'\nwhile [ ! -e '" + go.string() +
                                                                 "' ]; do sleep 0.05; done\n"}}));
    const fs::path first_installer = in.installer("0.1.13", "first");
    const fs::path second_installer = in.installer("0.1.14", "second");
    int second_status = -1;
    std::thread second;
    first.while_running = [&](pid_t) {
        EXPECT_TRUE(eventually([&] { return fs::exists(unpacked); }));
        second = std::thread([&] {
            HandOver h = in.hand_over();
            // The first one goes on once the second waits for the lock (or, without one, has
            // finished).
            h.while_running = [&](pid_t pid) {
                eventually([&] { return has_child(pid, "flock") || !process_alive(pid); }, std::chrono::minutes(1));
                spit(go, "");
            };
            second_status = h.run(second_installer);
        });
    };
    EXPECT_EQ(first.run(first_installer), 0) << in.why();
    if (second.joinable()) second.join();
    EXPECT_EQ(second_status, 0) << in.why();
    EXPECT_EQ(in.started(), (std::vector<std::string>{"old", "first", "second"}));
    EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.14-1"));
    EXPECT_EQ(listing(in.root / "versions"), (std::vector<std::string>{"0.1.13-1", "0.1.14-1"}));
}

TEST(LinuxInstaller, DamagedPayloadChangesNothing) {
    Install in;
    ASSERT_EQ(in.install("0.1.13", "good"), 0) << in.why();
    const fs::path bad = in.installer("0.1.14", "bad");
    std::string bytes = slurp(bad);
    bytes.resize(bytes.size() - 40);
    spit(bad, bytes);
    EXPECT_NE(in.hand_over().run(bad), 0);
    EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.13-1"));
    EXPECT_EQ(listing(in.root / "versions"), std::vector<std::string>{"0.1.13-1"});
    ASSERT_TRUE(eventually([&] { return in.started().size() == 2; }));
    EXPECT_EQ(in.started(), (std::vector<std::string>{"good", "good"}));
    auto note = note_in(in.record);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->version_text, "0.1.14");
    EXPECT_EQ(note->reason, "damaged");
}

// Whatever fails after the launcher handed over, the previous version stays in use, is
// started again and finds a note of what went wrong.
TEST(LinuxInstaller, FailedInstallKeepsAndRestartsThePreviousVersion) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> tools;  // stand-ins for system tools
        const char* new_launcher;                  // what the new launcher does after its note
        const char* reason;
        const char* detail;  // part of the note's detail
        std::vector<std::string> started;
        bool launcher_in_payload = true;
    } cases[] = {
        {"the link cannot be made", {{"ln", "echo 'ln: cannot make the link: Input/output error' >&2\nexit 1\n"}}, "exit 0",
         "switch", "Input/output error", {"old", "old"}},
        {"the new launcher does not start", {}, "exit 3", "start", "exit status 3", {"old", "new", "old"}},
        {"the new launcher is killed at start", {}, "kill -KILL $$", "start", "exit status 137", {"old", "new", "old"}},
        {"no launcher in the payload", {}, "exit 0", "damaged", "no tolvane-launcher in the payload", {"old", "old"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install in;
        ASSERT_EQ(in.install("0.1.12", "old"), 0) << in.why();
        const fs::path installer = in.installer("0.1.13", "new", c.new_launcher, 0, c.launcher_in_payload);
        HandOver h = in.hand_over();
        if (!c.tools.empty()) h.env.push_back(path_with(in.box / "tools", c.tools));
        const int status = h.run(installer);
        EXPECT_EQ(status, 1) << in.why();
        EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.12-1"));
        EXPECT_EQ(listing(in.root / "versions"), std::vector<std::string>{"0.1.12-1"});
        EXPECT_EQ(listing(in.root), (std::vector<std::string>{"current", "install.lock", "versions"}));
        ASSERT_TRUE(eventually([&] { return in.started().size() == c.started.size(); })) << in.started().size();
        EXPECT_EQ(in.started(), c.started);
        auto note = note_in(in.record);
        ASSERT_TRUE(note) << slurp(in.record);
        EXPECT_EQ(note->version_text, "0.1.13");
        EXPECT_EQ(note->reason, c.reason);
        EXPECT_NE(note->detail.find(c.detail), std::string::npos) << note->detail;
    }
}

// A full disk, for real: the player's data folder on a small tmpfs, in a mount namespace
// of its own (held by a sleeping process; its view is read through /proc/<pid>/root).
TEST(LinuxInstaller, FullDiskKeepsAndRestartsThePreviousVersion) {
    Install in;
    fs::create_directories(in.data);
    const std::string holder_command = "exec unshare -m --propagation private sh -c "
                                       "'mount -t tmpfs -o size=3m tmpfs \"$0\" && echo $$ && exec sleep 300' '" +
                                       in.data.string() + "' 2>/dev/null";
    FILE* holder = ::popen(holder_command.c_str(), "r");
    ASSERT_TRUE(holder);
    char line[32] = {};
    const bool held = std::fgets(line, sizeof line, holder) != nullptr;
    const pid_t holder_pid = held ? static_cast<pid_t>(std::atoi(line)) : -1;
    struct Release {
        FILE* f;
        pid_t pid;
        ~Release() {
            if (pid > 0) ::kill(pid, SIGKILL);
            ::pclose(f);
        }
    } release{holder, holder_pid};
    if (holder_pid <= 0) GTEST_SKIP() << "no mount namespace can be made here";
    const fs::path seen = fs::path("/proc") / std::to_string(holder_pid) / "root" / in.data.relative_path();

    HandOver h = in.hand_over();
    h.prefix = {"nsenter", "-t", std::to_string(holder_pid), "-m", "--"};
    ASSERT_EQ(h.run(in.installer("0.1.12", "old")), 0) << in.why();
    const fs::path big = in.installer("0.1.13", "new", "exit 0", 6 * 1024 * 1024);
    EXPECT_EQ(h.run(big), 1);

    const fs::path root = seen / "tolvane-launcher";
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.1.12-1"));
    EXPECT_EQ(listing(root / "versions"), std::vector<std::string>{"0.1.12-1"});
    ASSERT_TRUE(eventually([&] { return in.started().size() == 2; }));
    EXPECT_EQ(in.started(), (std::vector<std::string>{"old", "old"}));
    auto note = note_in(seen / "com.tavomirkelrp.launcher" / "update-failed.txt");
    ASSERT_TRUE(note) << in.why();
    EXPECT_EQ(note->version_text, "0.1.13");
    EXPECT_EQ(note->reason, "space");
    EXPECT_EQ(note->detail.rfind("tar: ", 0), 0u) << note->detail;
}

// A `.current.new` left by an install that was cut short is replaced, never followed.
TEST(LinuxInstaller, StaleNewLinkIsReplaced) {
    for (const char* stale : {"versions/0.0.1-1", "versions/0.1.11-1"}) {
        SCOPED_TRACE(stale);
        Install in;
        ASSERT_EQ(in.install("0.1.11", "older"), 0) << in.why();
        ASSERT_EQ(in.install("0.1.12", "old"), 0) << in.why();
        fs::create_symlink(stale, in.root / ".current.new");
        ASSERT_EQ(in.install("0.1.13", "new"), 0) << in.why();
        EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.13-1"));
        EXPECT_EQ(listing(in.root / "versions"), (std::vector<std::string>{"0.1.12-1", "0.1.13-1"}));
        EXPECT_EQ(listing(in.root), (std::vector<std::string>{"current", "install.lock", "versions"}));
        EXPECT_EQ(in.started().back(), "new");
    }
}

// The versions kept: the new one, the one it replaced and any a process runs from; when
// nothing was replaced, the newest other one by version. Modification times say nothing.
TEST(LinuxInstaller, PrunesByVersionNeverWhatRuns) {
    struct Case {
        const char* what;
        std::vector<std::string> versions;
        std::optional<std::string> current;  // what `current` points at before
        std::optional<std::string> running;  // a version a process runs from
        std::vector<std::string> kept;
    } cases[] = {
        {"the replaced one and a running one stay", {"0.1.9-1", "0.1.10-1", "0.1.11-1"}, "0.1.11-1", "0.1.10-1",
         {"0.1.10-1", "0.1.11-1", "0.1.13-1"}},
        {"no current version: the newest other one stays", {"0.1.2-1", "0.1.9-1", "0.1.10-1"}, "0.1.12-1",
         std::nullopt, {"0.1.10-1", "0.1.13-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install in;
        for (const auto& v : c.versions) in.add_version(v);
        if (c.current) fs::create_symlink("versions/" + *c.current, in.root / "current");
        // The oldest version was touched last.
        fs::last_write_time(in.root / "versions" / c.versions.front(),
                            fs::file_time_type::clock::now() + std::chrono::hours(1));
        std::unique_ptr<Spawned> runner;
        if (c.running) {
            const fs::path program = in.root / "versions" / *c.running / "tolvane-headless";
            fs::copy_file("/bin/sleep", program);
            runner = std::make_unique<Spawned>(program, std::vector<std::string>{"60"});
            ASSERT_TRUE(eventually([&] {
                std::error_code ec;
                return fs::read_symlink("/proc/" + std::to_string(runner->pid()) + "/exe", ec) == program;
            }));
        }
        ASSERT_EQ(in.install("0.1.13", "new"), 0) << in.why();
        EXPECT_EQ(listing(in.root / "versions"), c.kept);
    }
}

TEST(LinuxInstaller, WaitsForTheLauncherThatStartedItOnly) {
    {
        SCOPED_TRACE("its parent, whatever its name, ends before the new launcher starts");
        Install in;
        HandOver h = in.hand_over();
        h.parent_seconds = "2";
        h.while_running = [&](pid_t) { std::ofstream(in.notes, std::ios::app) << "parent-ended\n"; };
        ASSERT_EQ(h.run(in.installer("0.1.13", "new")), 0) << in.why();
        EXPECT_EQ(in.started(), (std::vector<std::string>{"parent-ended", "new"}));
    }
    {
        SCOPED_TRACE("another program named like the launcher is not waited for");
        Install in;
        const fs::path other = in.box / "elsewhere" / "tolvane-launcher";
        fs::create_directories(other.parent_path());
        spit(other, "#!/bin/sh\nsleep 12\necho other-ended >> '" + in.notes.string() + "'\n");
        fs::permissions(other, fs::perms::owner_all);
        Spawned running(other);
        ASSERT_EQ(in.install("0.1.13", "new"), 0) << in.why();
        EXPECT_EQ(in.started(), std::vector<std::string>{"new"});
    }
}

// An installer ended by a signal leaves no half-unpacked folder (dash runs no EXIT trap
// then) and changes nothing; what one killed outright left, the next install clears.
TEST(LinuxInstaller, SignalLeavesNothingBehind) {
    for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(sig);
        Install in;
        ASSERT_EQ(in.install("0.1.12", "old"), 0) << in.why();
        const fs::path unpacked = in.box / "unpacked";
        HandOver h = in.hand_over();
        // tar unpacks, then lingers until the signal comes.
        h.env.push_back(path_with(in.box / "tools", {{"tar", k_real + " \"$@\"\ntouch '" + unpacked.string() +
                                                                 "'\nexec sleep 60\n"}}));
        h.while_running = [&](pid_t pid) {
            ASSERT_TRUE(eventually([&] { return fs::exists(unpacked); }));
            ::kill(-pid, sig);
        };
        EXPECT_EQ(h.run(in.installer("0.1.13", "new")), 128 + sig);
        EXPECT_EQ(fs::read_symlink(in.root / "current"), fs::path("versions/0.1.12-1"));
        EXPECT_EQ(in.started(), std::vector<std::string>{"old"});
        EXPECT_FALSE(fs::exists(in.record));
        if (sig != SIGKILL) EXPECT_EQ(listing(in.root / "versions"), std::vector<std::string>{"0.1.12-1"});

        ASSERT_EQ(in.install("0.1.14", "newer"), 0) << in.why();
        EXPECT_EQ(listing(in.root / "versions"), (std::vector<std::string>{"0.1.12-1", "0.1.14-1"}));
    }
}

}  // namespace
}  // namespace tolvane::test
