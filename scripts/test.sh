#!/usr/bin/env bash
# Builds and runs every test. With no argument: the sanitizer build (address + undefined
# behaviour), which is what CI runs, then every test binary again under the thread
# sanitizer. `scripts/test.sh dev` runs the plain dev build only.
# Then the Windows build and its tests under Wine (TOLVANE_WINDOWS_TESTS=0 leaves them out,
# =1 insists on them; unset, they need the dotnet client on the machine);
# it installs mingw-w64, Wine and NSIS itself. A machine's first run builds libcurl, libsodium
# and GoogleTest for Windows from Debian's sources (about 20 minutes on two cores) into a
# cache outside the clone that later runs and other clones reuse; compiles are cached beside
# it the same way (scripts/ccache-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
if [ "$preset" = asan ]; then
  cmake --preset tsan >/dev/null
  # Every test binary (each target builds the helper programs it starts); the page and
  # desktop scripts exercise no threads of ours, so nothing else is built.
  mapfile -t tsan_tests < <(ctest --preset tsan -N -R '^test_' | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build build/tsan -j "$(nproc)" --target "${tsan_tests[@]}"
  TSAN_OPTIONS="halt_on_error=1" ctest --preset tsan -R '^test_'
fi
if [ "${TOLVANE_WINDOWS_TESTS:-}" = 0 ]; then
  echo "Windows tests: skipped (TOLVANE_WINDOWS_TESTS=0)"
elif [ -z "${TOLVANE_WINDOWS_TESTS:-}" ] && ! command -v dotnet >/dev/null; then
  # The WebView2 SDK comes from NuGet through dotnet, which Debian's archive does not carry.
  echo "Windows tests: skipped, the dotnet client is not installed (TOLVANE_WINDOWS_TESTS=1 insists)"
else
  bash scripts/install-deps.sh --windows
  bash scripts/build-windows-deps.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)"
  # The Windows tests use this run's Linux simulator and headless shell beside them.
  TOLVANE_LINUX_BUILD="$PWD/build/$preset" ctest --preset windows
fi
