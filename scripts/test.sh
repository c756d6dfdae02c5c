#!/usr/bin/env bash
# Builds and runs every test. With no argument: the sanitizer build (address + undefined
# behaviour), which is what CI runs, then every test binary again under the thread
# sanitizer. `scripts/test.sh dev` runs the plain dev build only.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
if [ "$preset" = asan ]; then
  cmake --preset tsan >/dev/null
  cmake --build build/tsan -j "$(nproc)"
  # Every test binary; the page and desktop scripts exercise no threads of ours.
  TSAN_OPTIONS="halt_on_error=1" ctest --preset tsan -R '^test_'
fi
