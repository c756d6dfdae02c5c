#!/usr/bin/env bash
# Builds the dev launcher and runs it against the local simulator. With no display it
# runs under Xvfb and prints where a screenshot of the window was saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The local community-server simulator; the dev build trusts the CA it generates.
# TOLVANE_DEMO_RELEASE=0.1.13 also publishes a demo release signed with the dev updater
# key, so the launcher's start-up check downloads and hands over to it.
sim_dir="$PWD/build/dev/simulator"
mkdir -p "$sim_dir"
sim_args=(--port 8443 --dir "$sim_dir" --demo-accounts dev)
[ -n "${TOLVANE_DEMO_RELEASE:-}" ] && sim_args+=(--demo-release "$TOLVANE_DEMO_RELEASE")
build/dev/tools/simulator/tolvane-simulator "${sim_args[@]}" >"$sim_dir.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -qx ready "$sim_dir.out" && break; sleep 0.2; done
grep -qx ready "$sim_dir.out" || { cat "$sim_dir.out"; echo "the simulator did not start" >&2; exit 1; }
export TOLVANE_DEV_API_ORIGIN="https://127.0.0.1:8443"
export TOLVANE_DEV_CA_FILE="$sim_dir/ca.pem"

launcher=build/dev/src/shell/gtk/tolvane-launcher
if [ -n "${DISPLAY:-}" ]; then
  "$launcher" & pids+=($!)
  wait "${pids[-1]}"
  exit 0
fi
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 & pids+=($!)
read -r display_number <"$fifo"; rm -f "$fifo"
export DISPLAY=":$display_number"
"$launcher" & launcher_pid=$!; pids+=($launcher_pid)
sleep 6
shot="$PWD/build/dev/launcher-screenshot.png"
import -window root "$shot"
echo "The launcher runs on the virtual display $DISPLAY (Ctrl+C ends it); screenshot: $shot"
wait "$launcher_pid"
