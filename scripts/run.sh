#!/usr/bin/env bash
# Builds the dev launcher and runs it against the local simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
exec build/dev/tolvane-headless
