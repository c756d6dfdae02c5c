// tolvane-simulator: a community server on 127.0.0.1 for the dev launcher.
//
//   tolvane-simulator [--port 8443] [--dir FOLDER] [--population ONLINE/CAPACITY]
//                     [--mods FOLDER] [--demo-accounts dev|FOLDER]
//                     [--game-port N] [--ready-after MS] [--releases FOLDER]
//                     [--demo-release VERSION] [--tls-dir FOLDER]
//
// --port 0 takes any free port (tests); the printed origin names it. --mods serves the mod
// files of FOLDER (see ModCatalog::from_folder) instead of the generated demo set.
// --demo-accounts starts a stand-in Discord client and steam.exe for this user and puts
// the fake Discord SDK beside the dev build's launchers ("dev") or beside a launcher
// copied into FOLDER (see demo_accounts.h); it prints what it set up before "ready".
// --releases serves the launcher releases of FOLDER as they are (default: <dir>/release,
// emptied at start and given a release of the launcher's own version, signed with the dev
// updater key, so the launcher's start-up check finds no update and no error);
// --demo-release writes a release of VERSION there instead, so a dev launcher updates to it.
// --tls-dir serves with the CA and server certificate of an earlier run (FOLDER holds
// ca.pem, server-cert.pem and server-key.pem as a run writes them), so a client that was
// made to trust that CA once, such as a Wine prefix's root store, trusts every run.
// Otherwise makes a fresh test CA and server certificate. Writes them into FOLDER (a new temporary
// folder by default), prints
//   origin=https://127.0.0.1:<port>
//   ca_file=<FOLDER>/ca.pem
//   folder=<FOLDER>
//   ready
// and serves until SIGINT or SIGTERM. The launcher's dev build trusts the CA through
// TOLVANE_DEV_CA_FILE.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "areas.h"
#include "play_area.h"
#include "demo_accounts.h"
#include "demo_game.h"
#include "community_server/community_server.h"
#include "community_server/test_ca.h"
#include "tolvane/version.h"

using namespace tolvane;

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "tolvane-simulator: %s\nusage: tolvane-simulator [--port N] [--dir FOLDER] "
                         "[--population ONLINE/CAPACITY] [--mods FOLDER] [--demo-accounts dev|FOLDER] "
                         "[--game-port N] [--ready-after MS] [--session-seconds S]\n"
                         "       [--releases FOLDER] [--demo-release VERSION] [--tls-dir FOLDER]\n", why);
    return 2;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

Result<std::shared_ptr<const test::TestCa>> ca_from_folder(const std::filesystem::path& folder) {
    auto ca = read_text(folder / "ca.pem");
    auto cert = read_text(folder / "server-cert.pem");
    auto key = read_text(folder / "server-key.pem");
    if (!ca || !cert || !key) return fail("cannot read ca.pem, server-cert.pem and server-key.pem in " + folder.string());
    return test::TestCa::from_pem(std::move(*ca), std::move(*cert), std::move(*key));
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t port = 8443;
    std::string dir;
    std::string population;
    std::string mods_folder;
    std::string demo_accounts;
    sim::PlayOptions play;
    bool game_port_given = false;
    std::uint32_t session_seconds = 60;
    std::string releases;
    std::string demo_release;
    std::string tls_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return usage("missing value");
        const char* v = argv[++i];
        if (a == "--port") {
            if (!parse_u32(v, port) || port > 65535) return usage("bad port");
        } else if (a == "--dir") {
            dir = v;
        } else if (a == "--mods") {
            mods_folder = v;
        } else if (a == "--releases") {
            releases = v;
        } else if (a == "--demo-release") {
            demo_release = v;
        } else if (a == "--tls-dir") {
            tls_dir = v;
        } else if (a == "--demo-accounts") {
            demo_accounts = v;
        } else if (a == "--game-port") {
            std::uint32_t p = 0;
            if (!parse_u32(v, p) || p > 65535) return usage("bad game port");
            play.game_port = std::uint16_t(p);
            game_port_given = true;
        } else if (a == "--session-seconds") {
            if (!parse_u32(v, session_seconds)) return usage("bad session-seconds");
        } else if (a == "--ready-after") {
            std::uint32_t ms = 0;
            if (!parse_u32(v, ms)) return usage("bad ready-after");
            play.ready_after = std::chrono::milliseconds(ms);
        } else if (a == "--population") {
            const std::string_view p = v;
            const auto slash = p.find('/');
            std::uint32_t online = 0, capacity = 0;
            if (slash == std::string_view::npos || !parse_u32(p.substr(0, slash), online) ||
                !parse_u32(p.substr(slash + 1), capacity))
                return usage("bad population");
            population = R"({"online":)" + std::to_string(online) + R"(,"capacity":)" + std::to_string(capacity) + "}";
        } else {
            return usage("unknown option");
        }
    }

    // Tests that take any free port get a free game port as well, so runs never collide.
    if (port == 0 && !game_port_given) play.game_port = 0;

    if (dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-simulator-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return usage("cannot make a temporary folder");
        dir = tmpl;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return usage("cannot make the folder");
    }
    const std::filesystem::path folder = std::filesystem::absolute(dir);

    auto catalog = std::make_shared<sim::ModCatalog>(sim::ModCatalog::demo());
    if (!mods_folder.empty()) {
        auto from = sim::ModCatalog::from_folder(mods_folder);
        if (!from) {
            std::fprintf(stderr, "tolvane-simulator: %s\n", from.error().c_str());
            return 1;
        }
        *catalog = std::move(from).value();
    }

    auto ca = tls_dir.empty() ? test::TestCa::create() : ca_from_folder(tls_dir);
    if (!ca) {
        std::fprintf(stderr, "tolvane-simulator: %s\n", ca.error().c_str());
        return 1;
    }
    if (!write_file(folder / "ca.pem", (*ca)->ca_cert_pem(), 0644) ||
        !write_file(folder / "server-cert.pem", (*ca)->server_cert_pem(), 0644) ||
        !write_file(folder / "server-key.pem", (*ca)->server_key_pem(), 0600)) {
        std::fprintf(stderr, "tolvane-simulator: cannot write into %s\n", folder.c_str());
        return 1;
    }

    // Signals are taken synchronously below; block them before any server thread starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    test::CommunityServerOptions options;
    options.port = std::uint16_t(port);
    options.ca = *ca;
    options.proof_domain_tag = std::string(TOLVANE_SIM_PROOF_TAG) + "\n";
    auto server = test::CommunityServer::start(options);
    if (!server) {
        std::fprintf(stderr, "tolvane-simulator: %s\n", server.error().c_str());
        return 1;
    }
    if (!population.empty()) (*server)->set_population(200, population);
    auto queue = std::make_shared<sim::SimQueue>();
    sim::add_mod_area(**server, catalog, queue);
    sim::add_log_area(**server);
    auto game_server = sim::GameServerStandIn::start(**server, queue, play);
    if (!game_server) {
        std::fprintf(stderr, "tolvane-simulator: %s\n", game_server.error().c_str());
        return 1;
    }
    {
        const std::filesystem::path release_dir = releases.empty() ? folder / "release" : std::filesystem::absolute(releases);
        std::error_code ec;
        // The default folder is the simulator's own: a demo release of an earlier run
        // must not be offered again.
        if (releases.empty()) std::filesystem::remove_all(release_dir, ec);
        std::filesystem::create_directories(release_dir, ec);
        Status made;
        if (!demo_release.empty()) {
            made = sim::make_demo_release(release_dir, demo_release, (*server)->origin());
        } else if (releases.empty()) {
            // Without it the launcher's first screen would open on a failed update check.
            if (auto own = sim::make_demo_release(release_dir, k_version, (*server)->origin(), false); !own)
                std::fprintf(stderr, "tolvane-simulator: no release published: %s\n", own.error().c_str());
        }
        if (made) made = sim::add_release_area(**server, release_dir);
        if (!made) {
            std::fprintf(stderr, "tolvane-simulator: %s\n", made.error().c_str());
            return 1;
        }
        std::printf("release_folder=%s\n", release_dir.c_str());
    }

    std::unique_ptr<sim::DemoAccounts> demo;
    std::unique_ptr<sim::DemoGame> demo_game;
    if (!demo_accounts.empty()) {
        sim::DemoAccountsOptions o;
        o.folder = folder / "demo-accounts";
        o.launcher_dirs = demo_accounts == "dev" ? sim::dev_launcher_dirs()
                                                 : std::vector<std::filesystem::path>{std::filesystem::absolute(demo_accounts)};
        auto started = sim::DemoAccounts::start(o);
        if (!started) {
            std::fprintf(stderr, "tolvane-simulator: %s\n", started.error().c_str());
            return 1;
        }
        demo = std::move(started.value());
        for (const auto& line : demo->describe()) std::printf("%s\n", line.c_str());
        auto game = sim::DemoGame::start(folder / "demo-game", int(session_seconds));
        if (!game) {
            std::fprintf(stderr, "tolvane-simulator: %s\n", game.error().c_str());
            return 1;
        }
        demo_game = std::move(game.value());
        for (const auto& line : demo_game->describe()) std::printf("%s\n", line.c_str());
    }

    std::printf("game_port=%u\n", unsigned((*game_server)->port()));
    std::printf("origin=%s\nca_file=%s\nfolder=%s\nready\n", (*server)->origin().c_str(),
                (folder / "ca.pem").c_str(), folder.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    demo_game.reset();
    demo.reset();
    // No request may still be answered from the areas' state while it goes.
    (*server)->http().stop();
    game_server->reset();
    server->reset();
    return 0;
}
