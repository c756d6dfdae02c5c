/*
 * Loads a shared library from the program folder through an absolute path with dlopen and wraps
 * the handle. The folder must be absolute, and the name must be one plain file name that names an
 * existing regular file. Symbols are then looked up through the returned object.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/program_library.h"

namespace tolvane::platform {

namespace {

class DlLibrary final : public ProgramLibrary {
public:
    explicit DlLibrary(void* handle) : m_handle(handle) {}
    // dlsym gives null when the library has no such symbol.
    void* symbol(const char* name) const override { return ::dlsym(m_handle, name); }

private:
    void* m_handle;  // deliberately never closed
};

}  // namespace

Result<std::unique_ptr<ProgramLibrary>> load_program_library(const std::filesystem::path& program_dir,
                                                              std::string_view file_name) {
    if (program_dir.empty() || !program_dir.is_absolute()) return fail("program folder is not an absolute path");
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
        return fail("library name is not a bare file name");
    // A name with a slash makes the loader open exactly this file, bypassing
    // LD_LIBRARY_PATH, the run path and the cache.
    const std::string path = (program_dir / std::string(file_name)).string();
    struct stat st {};
    // A missing path or anything other than a regular file, such as a folder, fails with the path
    // in the message before dlopen is tried.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("library not found: " + path);
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // first call. RTLD_LOCAL keeps the library's symbols from serving later loads.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(why ? why : "dlopen failed");
    }
    return std::unique_ptr<ProgramLibrary>(std::make_unique<DlLibrary>(handle));
}

}  // namespace tolvane::platform
