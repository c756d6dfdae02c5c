#pragma once
// The Windows registry itself behind the registry seam.
#include <memory>

#include "platform/registry.h"

namespace tolvane::platform {

// Strings travel as UTF-8 through the seam and as UTF-16 in the registry; status codes are
// the Win32 codes the calls return.
std::shared_ptr<Registry> make_windows_registry();

}  // namespace tolvane::platform
