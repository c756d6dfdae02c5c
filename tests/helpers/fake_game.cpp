// Stands in for the game, ArcaneMP's launcher and Steam in tests: copied under their file
// names, it runs the steps given in "<its own path>.plan" (one word a line) and then any
// "--" options on its command line, in order:
//   --report FILE         write pid, ppid, pgid, cwd, every argument and every open
//                         descriptor to FILE (atomically)
//   --pid-file FILE       write the process id to FILE (atomically)
//   --child PATH          start PATH (which follows its own plan file), don't wait
//   --detached-child PATH the same, in a new session, outside this process group
//   --sleep MS            sleep
//   --exit CODE           exit with CODE
//   --crash               die of a segmentation fault
// Without --exit it ends with 0 after the last step.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_atomically(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".part";
    std::ofstream(tmp, std::ios::binary) << content;
    std::rename(tmp.c_str(), path.c_str());
}

std::string report(int argc, char** argv) {
    std::string r;
    r += "pid=" + std::to_string(getpid()) + "\n";
    r += "ppid=" + std::to_string(getppid()) + "\n";
    r += "pgid=" + std::to_string(getpgrp()) + "\n";
    r += "cwd=" + std::filesystem::current_path().string() + "\n";
    for (int i = 0; i < argc; ++i) r += "arg=" + std::string(argv[i]) + "\n";
    DIR* d = opendir("/proc/self/fd");
    if (d) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == own) continue;
            r += "fd=" + std::string(e->d_name) + "\n";
        }
        closedir(d);
    }
    return r;
}

void start_child(const std::string& path, bool detached) {
    pid_t p = fork();
    if (p != 0) return;
    if (detached) setsid();
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::ifstream plan(self.string() + ".plan");
        for (std::string line; std::getline(plan, line);)
            if (!line.empty()) steps.push_back(line);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--", 0) != 0) continue;
        steps.push_back(argv[i]);
        if (i + 1 < argc && std::string(argv[i]) != "--crash") steps.push_back(argv[++i]);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& s = steps[i];
        const std::string next = i + 1 < steps.size() ? steps[i + 1] : "";
        if (s == "--report") write_atomically(next, report(argc, argv)), ++i;
        else if (s == "--pid-file") write_atomically(next, std::to_string(getpid())), ++i;
        else if (s == "--child") start_child(next, false), ++i;
        else if (s == "--detached-child") start_child(next, true), ++i;
        else if (s == "--sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(next.c_str()))), ++i;
        else if (s == "--exit") return std::atoi(next.c_str());
        else if (s == "--crash") {
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        }
    }
    return 0;
}
