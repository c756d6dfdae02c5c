// Steam's steamapps/libraryfolders.vdf and appmanifest_990080.acf, read by the game folder
// search. The input is the library list, then "\n@@acf@@\n", then the app manifest; the
// text "@ROOT@" stands for this process's scratch folder. The files are also read here by
// the search's rules, without its code: the folder found must be exactly the first library's
// "steamapps/common/<installdir>" that is one of the two game folders, or none.
#include <fstream>
#include <iterator>
#include <system_error>

#include "fuzz_support.h"
#include "game/game_folder.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A text file as the search may read it: capped, leading byte-order marks dropped.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::string bytes;
    try {
        // A name cut short by a NUL byte may open a folder, which reads as an error.
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (f.bad()) return std::nullopt;
    if (bytes.size() > k_outside_file_cap) return std::nullopt;
    std::size_t boms = 0;
    while (bytes.compare(boms, 3, "\xEF\xBB\xBF") == 0) boms += 3;
    return bytes.substr(boms);
}

// The value of `"key"  "value"` on a line, blanks around the line and between the two allowed.
std::optional<std::string> keyed_value(std::string line, const std::string& key) {
    std::size_t b = 0, e = line.size();
    while (b < e && blank(line[b])) ++b;
    while (e > b && blank(line[e - 1])) --e;
    line = line.substr(b, e - b);
    const std::string head = '"' + key + '"';
    if (line.compare(0, head.size(), head) != 0) return std::nullopt;
    std::size_t i = head.size();
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    const auto close = line.find('"', i + 1);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(i + 1, close - i - 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::optional<std::string> expected_folder(const fs::path& steam, const std::vector<fs::path>& games) {
    std::vector<std::string> libraries{steam.string()};
    if (auto vdf = read_text(steam / "steamapps" / "libraryfolders.vdf"))
        for (const auto& line : lines_of(*vdf))
            if (auto v = keyed_value(line, "path")) {
                std::string path;
                for (std::size_t i = 0; i < v->size(); ++i) {
                    path += (*v)[i];
                    if ((*v)[i] == '\\' && i + 1 < v->size() && (*v)[i + 1] == '\\') ++i;
                }
                libraries.push_back(path);
            }
    for (const auto& library : libraries) {
        if (library.empty() || library.front() != '/') continue;
        auto acf = read_text(fs::path(library) / "steamapps" / "appmanifest_990080.acf");
        if (!acf) continue;
        std::optional<std::string> installdir;
        for (const auto& line : lines_of(*acf))
            if ((installdir = keyed_value(line, "installdir"))) break;
        if (!installdir || installdir->empty() || *installdir == "." || *installdir == ".." ||
            installdir->find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
            continue;
        const fs::path candidate = fs::path(library) / "steamapps" / "common" / *installdir;
        for (const auto& game : games) {
            std::error_code ec;
            if (fs::equivalent(candidate, game, ec) && !ec) return candidate.string();
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = fuzzing::scratch_dir() / "library";
    static const std::vector<fs::path> games = {
        fuzzing::make_game_folder(root / "Steam" / "steamapps" / "common" / "Hogwarts Legacy"),
        fuzzing::make_game_folder(root / "Games" / "steamapps" / "common" / "HL"),
    };
    const auto [vdf, acf] = fuzzing::split_once(fuzzing::as_text(data, size), "\n@@acf@@\n");
    const auto steam = root / "Steam";
    fuzzing::write_file(steam / "steamapps" / "libraryfolders.vdf", fuzzing::replace_marker(vdf, "@ROOT@", root.string()));
    fuzzing::write_file(steam / "steamapps" / "appmanifest_990080.acf", acf);
    fuzzing::write_file(root / "Games" / "steamapps" / "appmanifest_990080.acf", acf);

    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles(x86)") return root.string();
        return std::nullopt;
    };
    const auto expected = expected_folder(steam, games);
    const auto found = search_game_folder(nullptr, environment);
    TOLVANE_FUZZ_CHECK(found.has_value() == expected.has_value());
    if (found) TOLVANE_FUZZ_CHECK(found->string() == *expected);
    return 0;
}
