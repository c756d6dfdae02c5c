# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threading model, so
# std::thread and std::mutex work). Everything is linked statically: the programs run on
# a bare Windows (or Wine) without the compiler's runtime DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_TRIPLET}-windres)

# The libraries built by scripts/build-windows-deps.sh (libcurl, libsodium, GoogleTest).
if(NOT TOLVANE_WINDOWS_DEPS)
  get_filename_component(TOLVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps" ABSOLUTE)
endif()
set(TOLVANE_WINDOWS_DEPS "${TOLVANE_WINDOWS_DEPS}" CACHE PATH "Prefix of the mingw-built dependencies")
# try_compile projects see this toolchain file too and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_TRIPLET} "${TOLVANE_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${TOLVANE_WINDOWS_DEPS}")
# Host programs (windres, bash) from the build machine; headers and libraries only from
# the Windows side, never /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
