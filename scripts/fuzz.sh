#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address + undefined behaviour sanitizers) and
# runs each in turn, one process at a time.
#   scripts/fuzz.sh [seconds] [kind...]   fuzz each kind (default: all) for `seconds` (60)
#   scripts/fuzz.sh --ci [seconds]        brief run of every kind (default 10 s), failing on
#                                         any finding; saved crash inputs run first
# A finding is kept as fuzz/findings/<kind>/crash-… (or leak-, timeout-, oom-). Once fixed,
# move it to fuzz/regressions/<kind>/ so every later run, and the ordinary test suite,
# replays it. New corpus entries go to build/fuzz/corpus/<kind>, not to the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
if [ "${1:-}" = --ci ]; then ci=1; shift; fi
seconds="${1:-$([ $ci = 1 ] && echo 10 || echo 60)}"
[ $# -gt 0 ] && shift
kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do k="$(basename "$f" .cpp)"; kinds+=("${k#fuzz_}"); done
fi

# Longest input per kind: the largest the launcher accepts of that format, plus room for
# the target's own framing bytes.
max_len() {
  case "$1" in
    steam_loginusers) echo 135000 ;;          # read cap 128 KiB
    steam_library) echo 4194400 ;;            # two files of up to 2 MiB each
    store_manifest) echo 2097152 ;;           # outside-file cap 2 MiB
    discord_frames) echo 131090 ;;            # two whole 64 KiB frames
    mod_manifest | server_answer) echo 1048576 ;;
    request_line) echo 1048576 ;;
    *) echo 65536 ;;
  esac
}
dict_for() {
  case "$1" in
    steam_loginusers | steam_library) cat fuzz/dict/steam.dict ;;
    url) cat fuzz/dict/url.dict ;;
    base64url) ;;
    minisign) cat fuzz/dict/minisign.dict ;;
    *) cat fuzz/dict/json.dict; [ -f "fuzz/dict/$1.dict" ] && cat "fuzz/dict/$1.dict" ;;
  esac
}

bash scripts/install-deps.sh --fuzz
source scripts/ccache-env.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for kind in "${kinds[@]}"; do
  bin="build/fuzz/fuzz/fuzz_$kind"
  work="build/fuzz/corpus/$kind"
  findings="fuzz/findings/$kind"
  mkdir -p "$work" "$findings" "fuzz/regressions/$kind"
  dict="build/fuzz/$kind.dict"
  dict_for "$kind" >"$dict"
  args=(-max_len="$(max_len "$kind")" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
        -max_total_time="$seconds" -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -s "$dict" ] && args+=(-dict="$dict")
  echo "== $kind: ${seconds}s"
  if ! "$bin" "${args[@]}" "$work" "fuzz/corpus/$kind" "fuzz/regressions/$kind" 2>"build/fuzz/$kind.log"; then
    failed+=("$kind")
    tail -n 40 "build/fuzz/$kind.log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "build/fuzz/$kind.log" | tail -n 3 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs under fuzz/findings/)" >&2
  exit 1
fi
