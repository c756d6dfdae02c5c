#!/usr/bin/env bash
# Builds the dev launcher and runs it against the local simulator. With no display it
# runs under Xvfb, drives the player's road itself (sign in, queue, mods, waiting, the
# game starting and connecting, the window hidden while playing and back when the game
# ends) and saves a screenshot of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
# Only what the run needs: the test suite would take far longer on a small machine.
# The simulator target brings its stand-ins (Discord client, Steam, the SDK, ArcaneMP).
targets=(tolvane-launcher tolvane-simulator)
echo "Building ${targets[*]} and the simulator's stand-ins (not the test suite) in build/dev..."
cmake --build --preset dev -j "$(nproc)" --target "${targets[@]}"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The local community-server simulator; the dev build trusts the CA it generates.
# TOLVANE_DEMO_RELEASE=0.1.13 also publishes a demo release signed with the dev updater
# key, so the launcher's start-up check downloads and hands over to it.
sim_dir="$PWD/build/dev/simulator"
mkdir -p "$sim_dir"
# Without a display the stand-in game session is kept short so the drive sees it end.
session_seconds=60; [ -n "${DISPLAY:-}" ] || session_seconds=15
sim_args=(--port 8443 --dir "$sim_dir" --demo-accounts dev --session-seconds "$session_seconds")
[ -n "${TOLVANE_DEMO_RELEASE:-}" ] && sim_args+=(--demo-release "$TOLVANE_DEMO_RELEASE")
build/dev/tools/simulator/tolvane-simulator "${sim_args[@]}" >"$sim_dir.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -qx ready "$sim_dir.out" && break; sleep 0.2; done
grep -qx ready "$sim_dir.out" || { cat "$sim_dir.out"; echo "the simulator did not start" >&2; exit 1; }
export TOLVANE_DEV_API_ORIGIN="https://127.0.0.1:8443"
export TOLVANE_DEV_CA_FILE="$sim_dir/ca.pem"
# The stand-in game server the simulator started; join links name this port.
export TOLVANE_DEV_GAME_PORT="$(sed -n 's/^game_port=//p' "$sim_dir.out")"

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

shots="$PWD/build/dev/launcher-road"
mkdir -p "$shots"
rm -f "$shots"/*.png
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Tolvane ZU-ZU$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
shot() { import -window root "$shots/$1.png"; echo "  $shots/$1.png"; }
source "$(dirname "$0")/demo-drive.sh"
echo "Driving the road on the virtual display $DISPLAY; screenshots:"
sleep 6; shot 1-accounts-found
press_main "$window"; sleep 4; shot 2-signed-in
press_main "$window"; sleep 0.5; shot 3-mods-syncing
sleep 2; shot 4-waiting-in-queue
sleep 4; shot 5-connecting
sleep 5; shot 6-connected-window-hidden
sleep $((session_seconds + 5)); shot 7-game-ended-window-back
echo "The launcher keeps running on $DISPLAY (Ctrl+C ends it)."
wait "$launcher_pid"
