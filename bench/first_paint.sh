#!/usr/bin/env bash
# First paint and memory of the launcher's window against a minimal WebKitGTK window, both
# measured the same way in the same run: the time from starting the program to the first
# frame drawn with the page's fonts ready (median of N alternating starts), and the
# proportional set size of the whole process tree (program plus its web processes) after
# settling for S seconds.
#   bench/first_paint.sh [build folder (build/bench)] [N (7)] [S (20)]
# Runs under the current display, or under its own Xvfb when there is none.
set -euo pipefail
build="${1:-build/bench}"
runs="${2:-7}"
settle="${3:-20}"
launcher="$build/src/shell/gtk/tolvane-launcher"
minimal="$build/bench/minimal_window"
for b in "$launcher" "$minimal"; do [ -x "$b" ] || { echo "missing $b (cmake --build --preset bench)" >&2; exit 1; }; done

work="$(mktemp -d)"
cleanup() {
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  export DISPLAY=:97
  sleep 1
fi

# Every start gets fresh user folders, so no state or running copy carries over.
start() {  # start <program> <tag> → prints the pid; stdout goes to $work/<tag>.out
  local home="$work/home-$2"
  rm -rf "$home"; mkdir -p "$home/run"; chmod 700 "$home/run"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" TOLVANE_DEV_INSTANCE_NAME="bench-$2" TOLVANE_BENCH_FIRST_PAINT=1 \
    setsid "$1" >"$work/$2.out" 2>/dev/null &
  echo $!
}
stop_tree() { kill -TERM -- "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

paint_ms() {  # paint_ms <program> <tag>
  local t0 pid line deadline
  t0=$(date +%s%N)
  pid=$(start "$1" "$2")
  deadline=$((SECONDS + 30))
  until line=$(grep -m1 '^first-paint ' "$work/$2.out" 2>/dev/null); do
    [ $SECONDS -lt $deadline ] || { stop_tree "$pid"; echo "no first paint from $1" >&2; exit 1; }
    sleep 0.005
  done
  stop_tree "$pid"
  echo $(( (${line#first-paint } - t0) / 1000000 ))
}

tree_pss_kb() {  # the process and every descendant
  local pids=("$1") all=() p total=0
  while [ ${#pids[@]} -gt 0 ]; do
    p=${pids[0]}; pids=("${pids[@]:1}"); all+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  for p in "${all[@]}"; do
    total=$((total + $(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)))
  done
  echo "$total"
}

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

# One start of each first, unmeasured, so both find their files in the page cache.
paint_ms "$launcher" warm-l >/dev/null; paint_ms "$minimal" warm-m >/dev/null
l=(); m=()
for i in $(seq "$runs"); do
  l+=("$(paint_ms "$launcher" "l$i")")
  m+=("$(paint_ms "$minimal" "m$i")")
done
lm=$(printf '%s\n' "${l[@]}" | median); mm=$(printf '%s\n' "${m[@]}" | median)

# One at a time: shared pages would otherwise be split between the two trees.
settled_pss_kb() { local pid; pid=$(start "$1" "$2"); sleep "$settle"; tree_pss_kb "$pid"; stop_tree "$pid"; }
ql=$(settled_pss_kb "$launcher" pss-l)
qm=$(settled_pss_kb "$minimal" pss-m)

echo "first paint, median of $runs (ms): launcher $lm [${l[*]}], minimal window $mm [${m[*]}]"
awk -v a="$lm" -v b="$mm" 'BEGIN{printf "first paint ratio: %.2f\n", a/b}'
echo "process tree PSS after ${settle}s (MB): launcher $((ql / 1024)), minimal window $((qm / 1024))"
awk -v a="$ql" -v b="$qm" 'BEGIN{printf "PSS ratio: %.2f\n", a/b}'
