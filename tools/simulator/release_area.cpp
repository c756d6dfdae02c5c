// The launcher's releases: /updates/launcher/latest.json and the installers beside it,
// served from a release folder as the release script writes it. On request a demo
// release for Linux and Windows is made first, signed with the dev updater key the dev
// preset trusts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "areas.h"

extern char** environ;

namespace tolvane::sim {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Our stdout carries the lines the tests read; keep the signer off it.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// Signs `file` with the dev key; the signature file's base64, or a failure.
Result<std::string> sign_with_dev_key(const fs::path& file, const std::string& name, const std::string& version) {
    const fs::path sig = file.string() + ".minisig";
    std::error_code ec;
    fs::remove(sig, ec);
    const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name + "\tversion:" + version;
    if (!run({"minisign", "-S", "-s", TOLVANE_SIM_DEV_UPDATER_KEY, "-m", file.string(), "-x", sig.string(), "-t",
              comment}))
        return fail("minisign could not sign the demo release (Debian package minisign)");
    auto signature = read_whole(sig);
    if (!signature) return fail("cannot read " + sig.string());
    return base64(*signature);
}

// A path as a Windows program under Wine sees it (the Z: drive is the Linux root).
std::string wine_path(const fs::path& p) {
    std::string w = "Z:" + fs::absolute(p).string();
    for (auto& c : w)
        if (c == '/') c = '\\';
    return w;
}

bool have_program(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

Status make_demo_release(const fs::path& folder, const std::string& version, const std::string& origin,
                         bool with_windows) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("cannot make " + folder.string());
    const std::string name = "tolvane-launcher-" + version + "-linux-x86_64.run";
    const fs::path installer = folder / name;
    const fs::path marker = folder / "installed.txt";
    // The demo installer replaces nothing: it leaves a note of what it was asked to do.
    {
        std::ofstream out(installer, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n"
               "# Demo installer of Tolvane ZU-ZU launcher " << version << " (dev simulator).\n"
               "echo \"demo release " << version << " installed with: $*\" > '" << marker.string() << ".tmp'\n"
               "mv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
        if (!out) return fail("cannot write " + installer.string());
    }
    fs::permissions(installer, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
    auto signature = sign_with_dev_key(installer, name, version);
    if (!signature) return signature.failure();
    Json platforms = {{"linux-x86_64", {{"url", origin + "/updates/launcher/" + name}, {"signature", *signature}}}};

    // The Windows stand-in leaves the same note ("installed-windows.txt"); it needs makensis
    // (Debian package nsis), without which the release carries Linux alone.
    const std::string windows_name = "tolvane-launcher-" + version + "-windows-x86_64.exe";
    if (!with_windows) {
        // Nobody downloads it: a release of the version already running is never taken.
    } else if (have_program("makensis")) {
        const fs::path windows_installer = folder / windows_name;
        if (!run({"makensis", "-V1", "-DVERSION=" + version, "-DMARKER=" + wine_path(folder / "installed-windows.txt"),
                  "-DOUTFILE=" + windows_installer.string(), TOLVANE_SIM_DEMO_WINDOWS_NSI}))
            return fail("makensis could not make the Windows demo installer");
        auto windows_signature = sign_with_dev_key(windows_installer, windows_name, version);
        if (!windows_signature) return windows_signature.failure();
        platforms["windows-x86_64"] = {{"url", origin + "/updates/launcher/" + windows_name},
                                       {"signature", *windows_signature}};
    } else {
        std::fprintf(stderr, "tolvane-simulator: makensis missing, the demo release has no Windows installer\n");
    }
    Json manifest = {{"version", version}, {"notes", "Demo release from the simulator"}, {"platforms", platforms}};
    std::ofstream(folder / "latest.json", std::ios::trunc) << manifest.dump(2) << "\n";
    return {};
}

Status add_release_area(test::CommunityServer& server, const fs::path& folder) {
    auto& http = server.http();
    const fs::path manifest = folder / "latest.json";
    http.route("GET", "/updates/launcher/latest.json", [manifest](const test::ReceivedRequest&) {
        test::ServerResponse r;
        auto body = read_whole(manifest);
        if (!body) {
            r.status = 404;
            return r;
        }
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(*body);
        return r;
    });
    // Routes match whole paths: one per installer found now.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name == "latest.json" || name.ends_with(".minisig")) continue;
        const fs::path file = e.path();
        http.route("GET", "/updates/launcher/" + name, [file](const test::ReceivedRequest&) {
            test::ServerResponse r;
            auto body = read_whole(file);
            if (!body) {
                r.status = 404;
                return r;
            }
            r.headers = {{"Content-Type", "application/octet-stream"}};
            r.body = std::move(*body);
            return r;
        });
    }
    if (ec) return fail("cannot read " + folder.string());
    return {};
}

}  // namespace tolvane::sim
