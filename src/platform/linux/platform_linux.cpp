/*
 * Builds the Platform for the real Linux machine from the environment and /proc/self/exe. The
 * config and data folders come from the XDG variables or from $HOME, and each stays empty when
 * neither can be resolved. The registry, process table, job factory and key storage are then made
 * by their factory functions. The key storage receives the data folder even when that folder is
 * absent.
 */
#include <cstdlib>
#include <unistd.h>

#include "base/settings.h"
#include "platform/job.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/registry.h"

namespace tolvane::platform {

namespace {
// An absolute value of `var` is used as it is. Otherwise the result is $HOME joined with the
// fallback, e.g. XDG_CONFIG_HOME unset and HOME=/home/u gives /home/u/.config. An unset or
// relative HOME gives nullopt.
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback_under_home) {
    const char* v = std::getenv(var);
    // Relative values must be ignored (XDG base directory rules).
    if (v && *v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback_under_home;
}

// Resolves the link to this program's executable and returns its parent folder. When the link
// cannot be read, the result is an empty path, not an error.
std::filesystem::path self_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p.parent_path();
}
}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

Platform host_platform() {
    Platform p;
    p.clock = std::make_shared<SteadyClock>();
    const char* app_id = k_app_identifier;
    if (auto d = xdg_dir("XDG_CONFIG_HOME", ".config")) p.config_dir = *d / app_id;
    if (auto d = xdg_dir("XDG_DATA_HOME", ".local/share")) p.local_data_dir = *d / app_id;
    p.program_dir = self_dir();
    // The registry stand-in lives beside the configuration; HKCU/HKLM/HKCR each a file.
    if (auto d = xdg_dir("XDG_CONFIG_HOME", ".config")) p.registry = make_file_registry(*d / "tolvane-registry");
    p.processes = make_proc_process_table();
    p.jobs = make_job_factory();
    p.keys = make_host_key_storage(p.local_data_dir);
    return p;
}

}  // namespace tolvane::platform
