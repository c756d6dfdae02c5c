# Sourced by the build scripts from the clone's root: compiles go through ccache (which
# scripts/install-deps.sh installs), kept outside the clone like the Windows libraries, so
# later runs and other clones of the repository reuse them. Paths inside the clone are
# hashed relative to it (base_dir) and the build folder itself is not hashed (hash_dir
# off), so the same source compiled in another clone is a hit.
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/ccache}"
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
