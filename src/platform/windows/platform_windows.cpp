/*
 * Builds the Platform for a Windows host: the roaming and local per-user data folders, each with
 * the app identifier appended, the folder of the running program, and the registry, process table,
 * job factory and key storage. Known folders come from the shell. The program folder comes from
 * the running module's file name, read into a buffer that grows until the name fits. A folder that
 * cannot be found leaves its Platform field at its default. environment_variable reads one
 * variable through the wide API and tells a variable that is set but empty apart from one that is
 * not set.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "base/path_text.h"
#include "base/settings.h"
#include "platform/job.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/windows/process_table_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

// An empty path counts as not found; the shell's buffer is freed on every path out, whether or not
// the lookup succeeded.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && folder && *folder) out = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    return out;
}

// Returns an empty path when the module name cannot be read at all.
std::filesystem::path self_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::filesystem::path();
        // A full buffer means the name was cut short: try again with more room.
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
        // The buffer goes 260, 520, 1040, and so on up to 33280; once it has reached 32768 or more
        // and is still filled, an empty path is returned.
        if (buffer.size() >= 32768) return std::filesystem::path();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

// A name that is empty or not valid UTF-8 gives nullopt before Windows is asked.
std::optional<std::string> environment_variable(const std::string& name) {
    const auto wide_name = windows::utf8_to_wide(name);
    if (!wide_name || wide_name->empty()) return std::nullopt;
    // Error state is cleared before each call, so a 0 return can be told apart: no error means set
    // but empty.
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), DWORD(value.size()));
        if (n == 0) {
            // Set but empty, or not set (or unreadable).
            if (::GetLastError() == ERROR_SUCCESS) return std::string();
            return std::nullopt;
        }
        // On success n excludes the terminator, so it is below the buffer size; a 300-character
        // value first returns 301 with the 256 buffer, then 300 with the 301 buffer.
        if (n < value.size()) {
            value.resize(n);
            return path_to_utf8(std::filesystem::path(std::move(value)));
        }
        value.resize(n);  // too small: n is the room the value needs
    }
}

Platform host_platform() {
    Platform p;
    p.clock = std::make_shared<SteadyClock>();
    // k_app_identifier becomes the folder name appended to both known folders.
    const auto app_id = windows::path_from_utf8(k_app_identifier);
    if (auto d = known_folder(FOLDERID_RoamingAppData)) p.config_dir = *d / *app_id;
    if (auto d = known_folder(FOLDERID_LocalAppData)) p.local_data_dir = *d / *app_id;
    p.program_dir = self_dir();
    p.registry = make_windows_registry();
    p.processes = make_toolhelp_process_table();
    p.jobs = make_job_factory();
    // Takes local_data_dir, which is nullopt if that folder lookup failed, so it must come after
    // that field is set.
    p.keys = make_host_key_storage(p.local_data_dir);
    return p;
}

}  // namespace tolvane::platform
