/*
 * Builds the updater's HTTPS client and key, fetches the release manifest under a byte cap, and
 * streams an installer into a private folder while feeding every chunk to a minisign verifier.
 * build must succeed before check or download can run; check yields the ReleaseManifest whose
 * signature and version text download needs. download hands back a DownloadedInstaller whose
 * destructor deletes the file unless keep() was called, so every early return discards the partial
 * or unverified file. After the signature and the signed file name pass, the file is reopened held
 * and verified once more from disk.
 */
#include "update/updater.h"

#include <sodium.h>

#include <system_error>

#include "base/path_text.h"
#include "base/settings.h"
#include "platform/files.h"
#include "platform/installer_start.h"

namespace tolvane {

namespace files = platform::files;
namespace stdfs = std::filesystem;

// Removes the installer only while m_path is non-empty, so a moved-from or kept installer is left
// alone; a failed removal is ignored.
DownloadedInstaller::~DownloadedInstaller() {
    m_held.reset();  // a file held open cannot be removed
    if (!m_path.empty()) (void)files::remove_file(m_path);
}

// Only the user agent is set; every other option, including extra_ca_file, passes through from the
// caller unchanged.
HttpClientOptions update_client_setup(HttpClientOptions options) {
    // The client of this program never uses a proxy, speaks only https and follows no
    // redirect; nothing here may loosen that, and there is nothing more to tighten.
    options.user_agent = k_user_agent;
    return options;
}

// Checks run in order: endpoint scheme and host, then the public key, then the client; the first
// failure is returned and no Updater is made.
std::variant<std::unique_ptr<Updater>, Updater::BuildFailure> Updater::build(UpdaterConfig config) {
    if (config.endpoint.scheme() != "https" || !config.endpoint.has_host())
        return BuildFailure{BuildError::bad_endpoint, "endpoint must be https"};
    auto key = parse_minisign_public_key(config.public_key);
    if (!key) return BuildFailure{BuildError::cannot_start, key.error()};
    HttpClientOptions o;
    o.extra_ca_file = config.extra_ca_file;
    auto http = HttpClient::create(update_client_setup(o));
    if (!http) return BuildFailure{BuildError::cannot_start, http.error()};
    return std::unique_ptr<Updater>(new Updater(std::move(config), *key, http.value()));
}

Result<std::optional<ReleaseManifest>> Updater::check() {
    HttpRequest req;
    req.url = m_config.endpoint.href();
    req.timeout = m_config.request_timeout;
    std::string body;
    bool too_large = false;
    const std::size_t cap = m_config.max_manifest_bytes;
    // Returning false stops the transfer. too_large marks a cap refusal so it is reported as such;
    // a missing length still lets the body through to be counted chunk by chunk.
    req.on_headers = [&](int status, std::optional<std::uint64_t> length) {
        if (status != 200) return false;
        if (length && *length > cap) return too_large = true, false;
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        // Written as cap - body.size() so the sum cannot overflow; body never exceeds cap, so the
        // subtraction stays non-negative. With cap 65536 and 65000 kept, a 600-byte chunk is
        // refused.
        if (chunk.size() > cap - body.size()) return too_large = true, false;
        body.append(chunk);
        return true;
    };
    auto r = m_http->send(req);
    // Checked before r so a cap refusal is reported as the reason, whatever send reports for the
    // stopped transfer.
    if (too_large) return fail("release manifest too large");
    if (!r) return fail("release manifest request failed: " + r.error().detail);
    if (r.response().status != 200) return fail("release manifest answered " + std::to_string(r.response().status));
    return read_release_offer(body, m_config.current);
}

Result<stdfs::path> Updater::private_folder() {
    const stdfs::path& dir = m_config.download_dir;
    if (auto s = files::create_directories(dir); !s) return s.failure();
    // A link or anything else in its place is refused, never followed.
    auto meta = files::metadata_nofollow(dir);
    if (!meta.metadata || meta.metadata->kind != files::Kind::directory) return fail("download folder is not a folder");
    std::error_code ec;
    // Replaces the mode with owner read, write and search only, on every call, so a folder
    // loosened since an earlier run is tightened again.
    stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
    if (ec) return fail("cannot restrict the download folder: " + ec.message());
    return dir;
}

Result<DownloadedInstaller> Updater::download(const ReleaseManifest& release, const Url& url) {
    // The signature is parsed and the verifier started before any file exists, so a bad signature
    // leaves nothing on disk.
    auto signature = parse_minisign_signature(release.signature);
    if (!signature) return signature.failure();
    // A copy is kept because the parsed signature is moved into the first verifier and the
    // re-check below needs it again; trusted_comment refers into this copy.
    const MinisignSignature signed_for = *signature;
    const std::string& trusted_comment = signed_for.trusted_comment;
    auto verifier = MinisignVerifier::start(m_key, std::move(signature).value());
    if (!verifier) return verifier.failure();
    auto folder = private_folder();
    if (!folder) return folder.failure();

    // Twelve random bytes give 24 hex digits (hex holds 25 for the terminating NUL), so each
    // download gets a fresh name such as installer-<24 digits> plus the platform extension.
    std::array<unsigned char, 12> random{};
    randombytes_buf(random.data(), random.size());
    char hex[2 * random.size() + 1];
    sodium_bin2hex(hex, sizeof hex, random.data(), random.size());
    auto created = files::NewFile::create(
        *folder / path_from_utf8("installer-" + std::string(hex) + platform::installer_file_extension()));
    if (!created) return created.failure();
    files::NewFile file = std::move(created).value();
    // From here on every way out removes the file, unless the checks below all pass.
    DownloadedInstaller result(file.path());

    HttpRequest req;
    req.url = url.href();
    req.timeout = m_config.request_timeout;
    const std::uint64_t cap = m_config.max_installer_bytes;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> declared;
    std::string write_error;
    // declared is recorded for the completeness check after the transfer; a non-200 status or a
    // declared length above cap stops it here.
    req.on_headers = [&](int status, std::optional<std::uint64_t> length) {
        declared = length;
        return status == 200 && !(length && *length > cap);
    };
    req.on_body = [&](std::string_view chunk) {
        // Same overflow-free cap test as in check. The verifier sees each chunk before it is
        // written, so hashed bytes are the bytes received.
        if (chunk.size() > cap - received) return false;
        received += chunk.size();
        (*verifier)->update(chunk);
        if (auto s = file.write(chunk); !s) {
            write_error = s.error();
            return false;
        }
        return true;
    };
    auto r = m_http->send(req);
    // A write error is reported first since it names the cause of the stop.
    if (!write_error.empty()) return fail("cannot write the installer: " + write_error);
    if (!r) return fail("installer download failed: " + r.error().detail);
    if (r.response().status != 200) return fail("installer answered " + std::to_string(r.response().status));
    // A body that differs from the declared length is refused, e.g. 1000 declared and 900
    // received.
    if (declared && *declared != received) return fail("installer body incomplete");
    // Flushed and closed before finish so the file is complete before its mode changes and it is
    // reopened below.
    if (auto s = file.flush(); !s) return fail("cannot flush the installer: " + s.error());
    file.close();
    if (auto s = (*verifier)->finish(release.version_text); !s) return s.failure();
    // The comment is signed (checked just above). The release script names each platform's
    // installer so: a signature over another platform's file does not pass for this one.
    const std::string file_name = "tolvane-launcher-" + release.version_text + "-" + k_update_platform +
                                  platform::installer_file_extension();
    if (!trusted_comment_field_is(trusted_comment, "file:", file_name)) return fail("signature names another file");
    std::error_code ec;
    // Owner read and execute only: the write bit is gone, and group and others get nothing.
    stdfs::permissions(result.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec,
                       stdfs::perm_options::replace, ec);
    if (ec) return fail("cannot make the installer runnable: " + ec.message());

    // Held from here until it has been started, and checked once more through that very
    // handle: what was written is not trusted to be what is there now.
    auto held = files::ReadFile::open_held(result.path());
    if (!held) return fail("cannot hold the installer: " + held.error());
    auto again = MinisignVerifier::start(m_key, signed_for);
    if (!again) return again.failure();
    // Read back in 64 KiB pieces until read returns 0 at end of file; any read error abandons the
    // installer.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto n = held->read(buffer.data(), buffer.size());
        if (!n) return fail("cannot read the installer back: " + n.error());
        if (*n == 0) break;
        (*again)->update(std::string_view(buffer.data(), *n));
    }
    if (auto s = (*again)->finish(release.version_text); !s) return fail("installer changed after its check");
    // Only now does the handle move into result; every return above drops result and so removes
    // the file.
    result.m_held = std::move(held).value();
    return result;
}

}  // namespace tolvane
