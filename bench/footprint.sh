#!/usr/bin/env bash
# What the launcher costs while the player plays: the demo road against the simulator
# (accounts found, sign in, queue, the game started and connected, the window hidden, the
# game ended, the window back), driven on a virtual display, twice in one run: as built
# (the page let go while hidden for the game) and with today's reference behaviour
# (TOLVANE_DEV_KEEP_PAGE: the page kept). For each road:
#   cold paint     start of the program to its first painted frame (fonts ready, two frames)
#   PSS visible    proportional set size of the launcher and its web processes, S s after start
#   PSS hidden     the same, S s after the window hid for the game
#   CPU hidden     their CPU time over C s hidden while connected, as a share of one core
#   show to paint  the show request after the game ended to the window's first frame drawn
# The game's stand-in processes, which the launcher starts, are not counted.
#   bench/footprint.sh [dev build folder (build/dev)] [S (20)] [C (60)]
#   (FOOTPRINT_XVFB_GLX=1: the virtual display with its own GLX; see below)
# Needs the dev build's launcher and simulator (its stand-ins come with the tests):
#   cmake --preset dev && cmake --build --preset dev -j2 --target tolvane-launcher tolvane-simulator
set -euo pipefail
source "$(dirname "$0")/../scripts/demo-drive.sh"
build="${1:-build/dev}"
settle="${2:-20}"
cpu_secs="${3:-60}"
launcher="$(realpath "$build/src/shell/gtk/tolvane-launcher")"
simulator="$(realpath "$build/tools/simulator/tolvane-simulator")"
for b in "$launcher" "$simulator"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
for t in Xvfb xdotool; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
# The stand-in game stays up until the hidden figures are taken.
session=$((settle + cpu_secs + 15))

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${FOOTPRINT_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fifo="$work/displayfd"; mkfifo "$fifo"
# Without GLX: Xvfb's own GLX renders with the same software GL library (LLVM) the web view
# loads into the launcher, and pages two processes map stay resident, so the hidden figure
# would count some 20 MB the X server holds. The web view draws through EGL, which needs no
# GLX. FOOTPRINT_XVFB_GLX=1 keeps it, for comparison.
xvfb_glx=(-extension GLX)
[ "${FOOTPRINT_XVFB_GLX:-0}" = 1 ] && xvfb_glx=()
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp "${xvfb_glx[@]}" 3>"$fifo" >/dev/null 2>&1 & pids+=($!)
read -r display_number <"$fifo"
export DISPLAY=":$display_number"

now_ns() { date +%s%N; }
wait_for() {  # wait_for <what> <seconds> <command...>
  local what="$1" deadline=$((SECONDS + $2)); shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for $what" >&2; return 1; }
    sleep 0.05
  done
}

# The launcher and its web processes: every descendant except the game's stand-ins, whose
# programs live in the simulator's folder.
tree_pids() {
  local queue=("$1") p exe
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}; queue=("${queue[@]:1}")
    exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
    [[ "$exe" == "$work"/* ]] && continue
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do queue+=("$c"); done
  done
}
tree_pss_kb() {
  local total=0 p
  for p in $(tree_pids "$1"); do
    total=$((total + $(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)))
  done
  echo "$total"
}
tree_names() { local p; for p in $(tree_pids "$1"); do cat /proc/"$p"/comm 2>/dev/null; done | sort | uniq -c | awk '{printf "%s%s×%s", (NR>1?", ":""), $2, $1}'; }
# "pid ticks" per process (user + system; the name in field 2 may hold spaces).
tree_ticks() { local p; for p in $(tree_pids "$1"); do sed 's/^.*) //' /proc/"$p"/stat 2>/dev/null | awk -v p="$p" '{print p, $12+$13}'; done; }

window_visible() { xdotool search --onlyvisible --name '^Tolvane ZU-ZU$' >/dev/null 2>&1; }
moment() { grep "^$1 " "$2" 2>/dev/null | tail -n1 | cut -d' ' -f2; }

road() {  # road <tag> [extra environment...]; sets R_* results
  local tag="$1"; shift
  local home="$work/home-$tag" out="$work/$tag.out" err="$work/$tag.err" sim_out="$work/sim-$tag.out"
  mkdir -p "$home/run" "$home/config" "$home/data" "$home/cache"; chmod 700 "$home/run"
  local envs=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
              XDG_RUNTIME_DIR="$home/run")
  : >"$sim_out"
  env "${envs[@]}" setsid "$simulator" --port 0 --dir "$work/sim-$tag" --demo-accounts "$(dirname "$launcher")" \
    --session-seconds "$session" >"$sim_out" 2>&1 &
  local sim=$!; pids+=($sim)
  wait_for "the simulator" 60 grep -qx ready "$sim_out"
  local origin ca port
  origin=$(sed -n 's/^origin=//p' "$sim_out"); ca=$(sed -n 's/^ca_file=//p' "$sim_out")
  port=$(sed -n 's/^game_port=//p' "$sim_out")

  local t0; t0=$(now_ns)
  env "${envs[@]}" TOLVANE_DEV_API_ORIGIN="$origin" TOLVANE_DEV_CA_FILE="$ca" TOLVANE_DEV_GAME_PORT="$port" \
    TOLVANE_DEV_INSTANCE_NAME="footprint-$tag" TOLVANE_BENCH_FIRST_PAINT=1 TOLVANE_SHELL_TRACE=1 "$@" \
    setsid "$launcher" >"$out" 2>"$err" &
  local pid=$!; pids+=($pid)
  wait_for "the first paint" 60 grep -q '^first-paint ' "$out"
  R_COLD=$(( ($(moment first-paint "$out") - t0) / 1000000 ))
  sleep "$settle"
  R_VISIBLE=$(( $(tree_pss_kb "$pid") / 1024 ))
  R_VISIBLE_NAMES=$(tree_names "$pid")

  local window
  window=$(xdotool search --onlyvisible --name '^Tolvane ZU-ZU$' | head -n1)
  press_main "$window"
  wait_for "sign-in" 60 grep -q 'answered sign_in (ok)' "$err"
  sleep 1
  press_main "$window"
  wait_for "the queue" 120 grep -q 'answered queue (ok)' "$err"
  xdotool mousemove 1279 799
  wait_for "the window to hide for the game" 180 bash -c "! xdotool search --onlyvisible --name '^Tolvane ZU-ZU\$' >/dev/null 2>&1"
  sleep "$settle"
  R_HIDDEN=$(( $(tree_pss_kb "$pid") / 1024 ))
  R_HIDDEN_NAMES=$(tree_names "$pid")
  local before after
  before=$(tree_ticks "$pid")
  sleep "$cpu_secs"
  after=$(tree_ticks "$pid")
  R_CPU=$(awk -v hz="$(getconf CLK_TCK)" -v s="$cpu_secs" 'NR==FNR{b[$1]=$2; next} {t+=$2-b[$1]} END{printf "%.3f", t/hz/s*100}' \
          <(echo "$before") <(echo "$after"))
  window_visible && { echo "the window came back before the CPU figure was taken" >&2; return 1; }

  wait_for "the window after the game" 300 grep -q '^window-painted ' "$out"
  R_SHOW=$(( ($(moment window-painted "$out") - $(moment show-request "$out")) / 1000000 ))
  sleep 2
  R_PAGES=$(grep -c '^first-paint ' "$out")
  window_visible || { echo "the window is not shown after the game" >&2; return 1; }
  kill -TERM -- "-$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  kill -TERM -- "-$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true
}

road release
rel=("$R_COLD" "$R_VISIBLE" "$R_HIDDEN" "$R_CPU" "$R_SHOW" "$R_PAGES"); rel_names="$R_HIDDEN_NAMES"; vis_names="$R_VISIBLE_NAMES"
road keep TOLVANE_DEV_KEEP_PAGE=1
keep=("$R_COLD" "$R_VISIBLE" "$R_HIDDEN" "$R_CPU" "$R_SHOW" "$R_PAGES"); keep_names="$R_HIDDEN_NAMES"

printf '%-22s %10s %12s %11s %12s %14s %6s\n' road "cold paint" "PSS visible" "PSS hidden" "CPU hidden" "show to paint" pages
printf '%-22s %7s ms %9s MB %8s MB %10s %% %11s ms %6s\n' "page let go (built)" "${rel[@]}"
printf '%-22s %7s ms %9s MB %8s MB %10s %% %11s ms %6s\n' "page kept (reference)" "${keep[@]}"
echo "processes visible: $vis_names"
echo "processes hidden, page let go: $rel_names"
echo "processes hidden, page kept: $keep_names"
awk -v h="${rel[2]}" -v k="${keep[2]}" 'BEGIN{printf "hidden PSS: %d MB (target <= 60), %.2f of the kept page\n", h, h/k}'
awk -v s="${rel[4]}" -v c="${rel[0]}" 'BEGIN{printf "show to paint / cold paint: %.2f (target <= 1.5)\n", s/c}'
awk -v a="${rel[3]}" -v b="${keep[3]}" 'BEGIN{printf "CPU hidden: %.3f%% against %.3f%% with the page kept\n", a, b}'
