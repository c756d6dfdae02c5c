#pragma once
// Finding ArcaneMP's own launcher through its `arcanemp` URL scheme registration.
#include <filesystem>

#include "base/result.h"

namespace tolvane {

namespace platform {
class Registry;
}

// The registered ArcaneMPLauncher.exe as written in the registration (not canonicalised),
// or one of three Thai texts. Reads only the registry and the file system; safe from any
// thread, with or without the Launcher lock. A null registry counts as no registration.
Result<std::filesystem::path> locate_arcanemp_launcher(const platform::Registry* registry);

}  // namespace tolvane
