#pragma once
// The updater: fetches the release manifest, and downloads and checks a release's
// installer. Everything it receives is hostile until the signature has been checked:
// sizes are capped before anything is kept, redirects are never followed, and the
// installer is written only into the updater's private folder and removed again unless
// every check passed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "server/url.h"
#include "update/minisign.h"
#include "update/release_manifest.h"
#include "update/semver.h"

namespace tolvane {

inline constexpr std::chrono::milliseconds k_update_request_timeout = std::chrono::seconds(90);
inline constexpr std::size_t k_max_release_manifest_bytes = 64 * 1024;
inline constexpr std::uint64_t k_max_installer_bytes = 512ull * 1024 * 1024;
// The updater's private download folder, inside the local data folder.
inline constexpr const char* k_update_download_folder = "updates";

// The updater's own client: no proxy of any kind (system settings and the environment
// ignored), HTTPS only, redirects never followed. The shared client already holds these
// rules; they are restated here so the updater does not depend on its defaults.
HttpClientOptions update_client_setup(HttpClientOptions options);

struct UpdaterConfig {
    std::string public_key;  // base64 of a minisign public key file
    Url endpoint;            // the release manifest's address; must be https
    SemVer current;
    std::filesystem::path download_dir;  // private folder for downloads
    std::string extra_ca_file;           // dev builds and tests only
    std::chrono::milliseconds request_timeout = k_update_request_timeout;
    std::size_t max_manifest_bytes = k_max_release_manifest_bytes;
    std::uint64_t max_installer_bytes = k_max_installer_bytes;
};

// A checked installer on disk; removed when dropped unless handed over. Once checked it
// is held open (files::ReadFile::open_held) until dropped, so the bytes that passed the
// check are the ones started: on Windows no one can write, rename or delete it meanwhile.
class DownloadedInstaller {
public:
    explicit DownloadedInstaller(std::filesystem::path p) : m_path(std::move(p)) {}
    DownloadedInstaller(DownloadedInstaller&& o) noexcept
        : m_path(std::exchange(o.m_path, {})), m_held(std::move(o.m_held)) {}
    DownloadedInstaller& operator=(DownloadedInstaller&&) = delete;
    ~DownloadedInstaller();
    const std::filesystem::path& path() const { return m_path; }
    // The installer now belongs to whoever runs it; it is no longer removed here.
    void keep() { m_path.clear(); }

private:
    friend class Updater;
    std::filesystem::path m_path;
    std::optional<platform::files::ReadFile> m_held;
};

class Updater {
public:
    enum class BuildError { bad_endpoint, cannot_start };
    struct BuildFailure {
        BuildError error;
        std::string detail;
    };
    // Fails with bad_endpoint for an endpoint that is not https, cannot_start for a key
    // that does not read or a client that cannot be made.
    static std::variant<std::unique_ptr<Updater>, BuildFailure> build(UpdaterConfig config);

    // The release on offer, or nullopt when it is not newer than the current version.
    Result<std::optional<ReleaseManifest>> check();

    // Downloads `url` (already checked by the caller) and verifies it against the
    // release's signature. The failure texts are diagnostics.
    Result<DownloadedInstaller> download(const ReleaseManifest& release, const Url& url);

private:
    Updater(UpdaterConfig c, MinisignPublicKey k, std::shared_ptr<HttpClient> h)
        : m_config(std::move(c)), m_key(k), m_http(std::move(h)) {}
    Result<std::filesystem::path> private_folder();

    UpdaterConfig m_config;
    MinisignPublicKey m_key;
    std::shared_ptr<HttpClient> m_http;
};

}  // namespace tolvane
