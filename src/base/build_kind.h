#pragma once
// The kind of build, fixed at compile time by the dev flag (TOLVANE_DEV_BUILD). Only a dev
// build reads settings from the environment, and only through dev_setting: a release
// build that would read a TOLVANE_DEV_* variable does not compile.
#include <cstdlib>

namespace tolvane {

enum class BuildKind { dev, release };

#ifdef TOLVANE_DEV_BUILD
inline constexpr BuildKind k_build_kind = BuildKind::dev;
#else
inline constexpr BuildKind k_build_kind = BuildKind::release;
#endif

// The value of the dev setting `name` (a TOLVANE_DEV_* variable), read for a caller that
// asks as a build of kind `asked`: both it and this build must be dev builds.
template <BuildKind asked>
const char* dev_setting(const char* name) {
    static_assert(asked == BuildKind::dev && k_build_kind == BuildKind::dev,
                  "only a dev build reads TOLVANE_DEV_* settings");
    return std::getenv(name);
}
#ifdef _WIN32
template <BuildKind asked>
const wchar_t* dev_setting(const wchar_t* name) {
    static_assert(asked == BuildKind::dev && k_build_kind == BuildKind::dev,
                  "only a dev build reads TOLVANE_DEV_* settings");
    return _wgetenv(name);
}
#endif

}  // namespace tolvane
