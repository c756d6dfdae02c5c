#pragma once
// The note a Linux installer leaves when it could not install a release: which version,
// what went wrong and the failing tool's own words. It lives in the launcher's local data
// folder; the installer writes it with one rename and removes it after a good install.
//
//   version=0.1.13
//   reason=space          damaged | space | extract | switch | start
//   detail=tar: ./tolvane-launcher: Cannot write: No space left on device
//
// While it names the release on offer, the start-up check does not hand over to that
// release again; the player's own press of the update button does.
//
// The launcher writes the first form of the note itself, just before it starts any
// installer (reason=handover, no detail): an installer that fails without a word (the
// Windows one, or one whose own note a full disk swallowed) is then not handed over to
// again at every start. The new version's first start removes it (tidy_update_files).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/semver.h"

namespace tolvane {

inline constexpr const char* k_failed_update_file = "update-failed.txt";

struct FailedUpdate {
    SemVer version;
    std::string version_text;
    std::string reason;
    std::string detail;
};

// Nothing for a note that is not exactly the installer's.
std::optional<FailedUpdate> parse_failed_update(std::string_view text);
std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& local_data_dir);

// Records that the launcher hands over to `version_text`'s installer now. The caller must
// not start the installer when this fails.
Status record_hand_over(const std::filesystem::path& local_data_dir, std::string_view version_text);

// The player's text: the version, why, and that the previous version is still in use.
std::string failed_update_text(const FailedUpdate& failed);

// At start: clears the download folder of what earlier runs left (a download cut short,
// an installer that has done its work) and forgets a note that no longer says anything:
// unreadable, or about a version this one is not older than. What cannot be removed (an
// installer still running, on Windows) stays.
void tidy_update_files(const std::filesystem::path& local_data_dir, const SemVer& current);

}  // namespace tolvane
