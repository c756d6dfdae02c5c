#!/usr/bin/env bash
# Runs one of the node test files here, installing the pinned npm packages first when
# they are missing or out of date.
#   run.sh page    the launcher page in headless Chromium against a mock bridge
#   run.sh smoke   the real desktop program under Xvfb
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 "$1.test.mjs"
