#!/usr/bin/env bash
# Builds and runs every test. With no argument: the sanitizer build (address + undefined
# behaviour), which is what CI runs. `scripts/test.sh dev` uses the plain dev build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
