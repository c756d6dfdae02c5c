#!/usr/bin/env bash
# with_https_server.sh COMMAND [ARGS...]: runs COMMAND with Linux-side loopback HTTPS test
# servers up (the simulator of the Linux build, $TOLVANE_LINUX_BUILD, default build/dev):
#   TOLVANE_TEST_HTTPS_ORIGIN            serves with the Wine prefix's test CA (scripts/wine-run.sh
#                                        puts it in the prefix's Root store); player count 7/64
#   TOLVANE_TEST_HTTPS_CA_FILE           that CA's PEM file, as a Unix path
#   TOLVANE_TEST_HTTPS_CA_FILE_WINDOWS   the same file as Wine sees it (Z:\...)
#   TOLVANE_TEST_UNTRUSTED_HTTPS_ORIGIN  signed by a fresh CA that nothing trusts
# Both servers stop when COMMAND ends; its exit code is passed on.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
linux_build="${TOLVANE_LINUX_BUILD:-$repo/build/dev}"
sim="$linux_build/tools/simulator/tolvane-simulator"
if [ ! -x "$sim" ]; then
  echo "with_https_server: $sim missing; build the Linux side first:" >&2
  echo "  cmake --preset dev && cmake --build --preset dev --target tolvane-headless tolvane-simulator" >&2
  exit 1
fi
tls="$(bash "$repo/scripts/wine-run.sh" --tls-dir)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wine-https.XXXXXX")"
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap stop EXIT

# start NAME ARGS...: starts a simulator, waits for "ready", prints its origin.
start() {
  local name=$1; shift
  "$sim" --port 0 --dir "$tmp/$name" --population 7/64 "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 300); do
    if grep -qx ready "$tmp/$name.out"; then sed -n 's/^origin=//p' "$tmp/$name.out"; return; fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "with_https_server: the $name simulator did not start:" >&2
  cat "$tmp/$name.err" >&2
  return 1
}
start trusted --tls-dir "$tls" >"$tmp/trusted.origin"
start untrusted >"$tmp/untrusted.origin"
export TOLVANE_TEST_HTTPS_ORIGIN="$(cat "$tmp/trusted.origin")"
export TOLVANE_TEST_UNTRUSTED_HTTPS_ORIGIN="$(cat "$tmp/untrusted.origin")"
export TOLVANE_TEST_HTTPS_CA_FILE="$tls/ca.pem"
export TOLVANE_TEST_HTTPS_CA_FILE_WINDOWS="Z:${tls//\//\\}\\ca.pem"
set +e
"$@"
rc=$?
set -e
exit "$rc"
