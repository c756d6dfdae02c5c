#pragma once
// The Windows process table, for the host platform's wiring.
#include <memory>

#include "platform/processes.h"

namespace tolvane::platform {

// Reads a Toolhelp snapshot; "the same session" is the same Windows session id (uid is 0
// for every process).
std::shared_ptr<ProcessTable> make_toolhelp_process_table();

}  // namespace tolvane::platform
