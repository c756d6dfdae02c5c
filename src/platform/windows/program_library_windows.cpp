#include "platform/program_library.h"

#include <windows.h>

#include <mutex>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

class DllLibrary final : public ProgramLibrary {
public:
    explicit DllLibrary(HMODULE module) : m_module(module) {}
    void* symbol(const char* name) const override {
        return reinterpret_cast<void*>(::GetProcAddress(m_module, name));
    }

private:
    HMODULE m_module;  // deliberately never freed
};

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // ':' would name a drive or an alternate data stream.
    return name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<ProgramLibrary>> load_program_library(const std::filesystem::path& program_dir,
                                                              std::string_view file_name) {
    if (program_dir.empty() || !program_dir.is_absolute()) return fail("program folder is not an absolute path");
    if (!is_bare_file_name(file_name)) return fail("library name is not a bare file name");
    auto name = windows::path_from_utf8(file_name);
    if (!name) return fail("library name is not a bare file name");
    const std::filesystem::path path = program_dir / *name;
    const std::string shown = windows::path_to_utf8(path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("library not found: " + shown);
    // The libraries the vendor library itself needs are then looked up beside it and in
    // System32 only: never the current folder or PATH, which anyone could plant a DLL in.
    static std::once_flag restricted;
    std::call_once(restricted, [] { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); });
    HMODULE module =
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return fail(shown + ": " + system_error_text(int(::GetLastError())));
    return std::unique_ptr<ProgramLibrary>(std::make_unique<DllLibrary>(module));
}

}  // namespace tolvane::platform
