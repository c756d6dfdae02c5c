#!/usr/bin/env bash
# Idle CPU of the headless shell: start it with stdin held open, let it tick for N seconds
# (default 60), and report its user+system CPU time as a share of one core.
set -euo pipefail
bin="${1:-build/bench/tolvane-headless}"
secs="${2:-60}"
fifo="$(mktemp -u)"; mkfifo "$fifo"
"$bin" <"$fifo" >/dev/null & pid=$!
exec 3>"$fifo"
sleep 1
t0=$(awk '{print $14+$15}' /proc/$pid/stat)
sleep "$secs"
t1=$(awk '{print $14+$15}' /proc/$pid/stat)
hz=$(getconf CLK_TCK)
exec 3>&-
wait $pid || true
rm -f "$fifo"
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" 'BEGIN{printf "idle CPU over %ds: %.3f%% of one core (%d ticks)\n", s, (b-a)/hz/s*100, b-a}'
