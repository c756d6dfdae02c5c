#pragma once
// A vendor library shipped beside the program, loaded by its absolute path only: never
// from the current folder or from a search path the environment can redirect.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvane::platform {

class ProgramLibrary {
public:
    virtual ~ProgramLibrary() = default;
    // Address of an exported function; null when the library has no such export.
    virtual void* symbol(const char* name) const = 0;
};

// `file_name` must be a bare file name; `program_dir` must be absolute. The library stays
// loaded for the rest of the process even after the returned object is dropped (vendor
// code may keep threads or callbacks that outlive one use). Fails with a technical
// description for diagnostics; callers show their own text.
Result<std::unique_ptr<ProgramLibrary>> load_program_library(const std::filesystem::path& program_dir,
                                                              std::string_view file_name);

}  // namespace tolvane::platform
