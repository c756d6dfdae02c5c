#pragma once
// Shared by the fuzz targets: a scratch folder per process, files written as a program
// outside the launcher would leave them, and stand-ins for the network and the local pipe.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace tolvane::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Removed when the process ends, also when libFuzzer stops it after a finding.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        static std::filesystem::path remove_at_exit = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) std::abort();
}

// A complete game folder (executable and Phoenix/Content/Paks) for the searches to find.
inline std::filesystem::path make_game_folder(const std::filesystem::path& at) {
    std::filesystem::create_directories(at / "Phoenix" / "Content" / "Paks");
    write_file(at / "HogwartsLegacy.exe", "MZ");
    return at;
}

// Replaces every `marker` in `text` with `by`: seeds name the scratch folder this way.
inline std::string replace_marker(std::string_view text, std::string_view marker, std::string_view by) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        const auto at = text.find(marker, i);
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at - i)).append(by);
        i = at + marker.size();
    }
    out.append(text.substr(i));
    return out;
}

// Splits at the first `separator`; the second part is empty when there is none.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + separator.size())};
}

// Answers every request with one canned status and body, as the community server would.
class CannedHttp : public HttpClient {
public:
    CannedHttp(int status, std::string body) : m_status(status), m_body(std::move(body)) {}
    HttpResult send(const HttpRequest& request) override {
        if (request.on_headers && !request.on_headers(m_status, std::uint64_t(m_body.size())))
            return HttpError{HttpErrorKind::aborted, {}};
        HttpResponse r;
        r.status = m_status;
        if (request.on_body) {
            if (!request.on_body(m_body)) return HttpError{HttpErrorKind::aborted, {}};
        } else {
            r.body = m_body;
        }
        return r;
    }
    std::uint64_t connections_opened() const override { return 0; }

private:
    int m_status;
    std::string m_body;
};

}  // namespace tolvane::fuzzing

// A property the target asserts; libFuzzer keeps the input that breaks it as a crash.
#define TOLVANE_FUZZ_CHECK(cond)                                                         \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)
