#pragma once
// The platform seam: everything the core needs from the machine, handed in at start so
// tests can point each piece at temporary folders, fake hives or a manual clock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tolvane::platform {

class Registry;
class KeyStorage;
class ProcessTable;
class JobFactory;

struct Platform {
    std::shared_ptr<Clock> clock;
    // Per-user roaming and local application-data folders joined with the application
    // identifier; absent when they cannot be determined.
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> local_data_dir;
    // Folder of the running program (vendor libraries are loaded only from here).
    std::filesystem::path program_dir;

    std::shared_ptr<Registry> registry;
    std::shared_ptr<KeyStorage> keys;
    std::shared_ptr<ProcessTable> processes;
    std::shared_ptr<JobFactory> jobs;
};

// The real machine's implementation of every seam.
Platform host_platform();

// An environment variable of this process; nullopt when it is not set. On Windows it is
// read as UTF-16 and given in the generalised UTF-8 of base/path_text.h, so a path built
// from it names the same folder.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace tolvane::platform
