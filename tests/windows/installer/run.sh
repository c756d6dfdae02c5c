#!/usr/bin/env bash
# run.sh TEST_PROGRAM FILTER INSTALLER_A VERSION_A INSTALLER_B VERSION_B
# Publishes B as a release (scripts/sign-release.sh, the dev updater key the dev build
# trusts) on a loopback simulator of the Linux build ($TOLVANE_LINUX_BUILD, default
# build/dev) with the Wine template's certificate, then runs the installer test case FILTER
# under Wine in a fresh prefix with Wine's null display (the installer's pages need one).
set -euo pipefail
[ $# -eq 6 ] || { sed -n '2,6p' "$0" >&2; exit 2; }
program=$1 filter=$2 installer_a=$3 version_a=$4 installer_b=$5 version_b=$6
repo="$(cd "$(dirname "$0")/../../.." && pwd)"
linux_build="${TOLVANE_LINUX_BUILD:-$repo/build/dev}"
sim="$linux_build/tools/simulator/tolvane-simulator"
[ -x "$sim" ] || { echo "run.sh: $sim missing; build the Linux side first (tolvane-simulator)" >&2; exit 1; }
tls="$(bash "$repo/scripts/wine-run.sh" --tls-dir)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-installer-test.XXXXXX")"
pid=""
stop() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap stop EXIT

# The release names its server, and the server routes the installers it finds when it
# starts: lay the files out first, let the server pick its port, then sign for its origin.
publish() {
  bash "$repo/scripts/sign-release.sh" --key "$repo/tools/simulator/dev-updater-key/minisign.key" \
    --server "$1" --version "$version_b" --out "$tmp/releases" --windows "$installer_b" >/dev/null
}
publish "https://127.0.0.1:1"
"$sim" --port 0 --dir "$tmp/sim" --releases "$tmp/releases" --tls-dir "$tls" >"$tmp/sim.out" 2>"$tmp/sim.err" &
pid=$!
# Polls the simulator's own report of its start (it prints "ready" last) with a bound.
for _ in $(seq 300); do
  grep -qx ready "$tmp/sim.out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/sim.err" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$tmp/sim.out" || { echo "run.sh: the simulator did not start" >&2; cat "$tmp/sim.err" >&2; exit 1; }
origin="$(sed -n 's/^origin=//p' "$tmp/sim.out")"
publish "$origin"

export TOLVANE_TEST_HTTPS_ORIGIN="$origin"
export TOLVANE_TEST_INSTALLER_A="$installer_a" TOLVANE_TEST_VERSION_A="$version_a"
export TOLVANE_TEST_INSTALLER_B="$installer_b" TOLVANE_TEST_VERSION_B="$version_b"
WINE_RUN_DISPLAY=null bash "$repo/scripts/wine-run.sh" "$program" --gtest_brief=1 --gtest_filter="$filter"
