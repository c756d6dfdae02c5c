#pragma once
// Game folders for the mod tests: a real folder tree with a mods folder, manifest records
// made from real bytes, and the content checks the crash test needs. No test framework
// here: the crash-test child program uses it too.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mods/install.h"
#include "mods/manifest.h"
#include "mods/scan.h"
#include "base/sha256.h"

namespace tolvane::test {

namespace stdfs = std::filesystem;

inline std::string sha_hex(const std::string& bytes) { return sha256_hex(bytes); }

inline void write_bytes(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline mods::ModFile mod_file(const std::string& name, const std::string& content, bool optional = false) {
    mods::ModFile f;
    f.name = name;
    f.sha256 = sha_hex(content);
    f.size = content.size();
    f.optional = optional;
    return f;
}

// A file tree as relative path -> bytes ("" key = the entry itself is a file).
using Tree = std::map<std::string, std::string>;

inline void write_tree(const stdfs::path& at, const Tree& tree) {
    for (const auto& [rel, bytes] : tree) write_bytes(rel.empty() ? at : at / rel, bytes);
}

// Exactly this tree (or file) at `at`, with no extra entries and no links.
inline bool holds_tree(const stdfs::path& at, const Tree& tree) {
    std::error_code ec;
    auto st = stdfs::symlink_status(at, ec);
    if (ec) return false;
    if (tree.size() == 1 && tree.begin()->first.empty())
        return st.type() == stdfs::file_type::regular && read_bytes(at) == tree.begin()->second;
    if (st.type() != stdfs::file_type::directory) return false;
    std::size_t files = 0;
    for (auto it = stdfs::recursive_directory_iterator(at, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) return false;
        if (!it->is_regular_file()) continue;
        auto rel = stdfs::relative(it->path(), at).string();
        auto found = tree.find(rel);
        if (found == tree.end() || read_bytes(it->path()) != found->second) return false;
        ++files;
    }
    return !ec && files == tree.size();
}

struct GameLayout {
    explicit GameLayout(const stdfs::path& root)
        : root(root),
          game(root / "Games" / "Hogwarts Legacy"),
          paks(game / "Phoenix" / "Content" / "Paks"),
          mods(paks / "~mods"),
          local_data(root / "home" / "local" / "com.tavomirkelrp.launcher"),
          backup_root(local_data / "Tolvane Mod Backups"),
          second_root(root / "Games" / "Tolvane Mod Backups") {
        stdfs::create_directories(paks);
        stdfs::create_directories(local_data.parent_path());
    }
    stdfs::path root, game, paks, mods, local_data, backup_root, second_root;
};

// The crash-test world: verified, stale and foreign entries (a folder tree and a Thai
// name among them), earlier backups in both roots, and finished downloads.
struct CrashWorld {
    static constexpr mods::RunId k_run = 1700000000123456789ULL;

    explicit CrashWorld(const stdfs::path& root) : layout(root) {
        // Manifest: Keep (verified), Stale (wrong byte), Opt (opted out), New pair (absent).
        files = {mod_file("Keep.pak", keep), mod_file("Stale.pak", stale_new), mod_file("Opt.pak", opt, true),
                 mod_file("New.utoc", new_utoc), mod_file("New.ucas", new_ucas)};
        opt_outs = {"Opt"};
        foreign = {
            {"notes.txt", Tree{{"", "player notes"}}},
            {"ชุดนักเรียน.pak", Tree{{"", "thai named mod"}}},
            {"MyTree", Tree{{"a.bin", "alpha"}, {"sub/b.bin", "beta"}, {"sub/deeper/c.bin", "gamma"}}},
            {"Old.pak", Tree{{"", "backed up long ago"}}},
            {"Twin.pak", Tree{{"", "copy beside the game"}}},
            {".Gone.pak-42.download", Tree{{"", "left by a crash"}}},
        };
    }

    void build() const {
        stdfs::create_directories(layout.mods);
        write_bytes(layout.mods / "Keep.pak", keep);
        write_bytes(layout.mods / "Stale.pak", stale_old);
        write_bytes(layout.mods / "Opt.pak", opt);
        for (const auto& [name, tree] : foreign) write_tree(layout.mods / name, tree);
        // Earlier backups: Old.pak in the launcher's root, Twin.pak in the one beside the game.
        write_bytes(layout.backup_root / "1000" / "Old.pak", "backed up long ago");
        write_bytes(layout.backup_root / ".pending-7" / "notes.txt", "player notes");  // never counts
        write_bytes(layout.second_root / "+2000" / "Twin.pak", "copy beside the game");
        for (const auto& [name, bytes] : downloads())
            write_bytes(temporary(name), bytes);
    }

    std::map<std::string, std::string> downloads() const {
        return {{"Stale.pak", stale_new}, {"New.utoc", new_utoc}, {"New.ucas", new_ucas}};
    }
    stdfs::path temporary(const std::string& name) const {
        for (const auto& f : files)
            if (f.name == name) return mods::temporary_download_path(layout.mods, f, k_run);
        return {};
    }

    mods::InstallInputs inputs() const {
        mods::InstallInputs in;
        in.all_files = files;
        in.opt_outs = opt_outs;
        in.game_folder = layout.game;
        in.mods_folder = layout.mods;
        in.local_data_dir = layout.local_data;
        in.run = k_run;
        for (const auto& [name, _] : downloads()) in.downloads.emplace_back(temporary(name), layout.mods / name);
        return in;
    }

    GameLayout layout;
    std::string keep = "keep me verified";
    std::string stale_old = "stale bytes X";
    std::string stale_new = "stale bytes Y";
    std::string opt = "opted out mod";
    std::string new_utoc = "new table of contents";
    std::string new_ucas = "new container";
    std::vector<mods::ModFile> files;
    mods::OptOuts opt_outs;
    std::map<std::string, Tree> foreign;
};

}  // namespace tolvane::test
