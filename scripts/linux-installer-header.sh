#!/bin/sh
# Tolvane ZU-ZU launcher @VERSION@ for Linux x86-64: a self-extracting installer.
#
#   <this file> [--passive]
#
# Installs per user under ${XDG_DATA_HOME:-~/.local/share}/tolvane-launcher:
#   versions/<version>-<n>/   the unpacked release (tolvane-launcher, tolvane-headless and
#                             tolvane-job-keeper)
#   current                   a link to the version in use, replaced in one rename
#   install.lock              held while an installer works here, one at a time
# so a launcher that is running, or an install cut short, never sees a half-written
# folder; the new version is on the disk before `current` names it. Then it starts the
# new launcher. The install folder and `versions` must be real folders, not links.
#
# --passive is how the launcher runs it when it updates itself: no questions, no output,
# and it first waits for the launcher that started it to end; it removes this file, which
# the launcher downloaded (a file the player started stays theirs). An install that fails then
# keeps the previous version, starts it again and leaves it a note of what went wrong
# ("update-failed.txt" in the launcher's data folder), so the previous launcher can say why
# and does not hand over to this same version again by itself. A new launcher that does
# not start is switched back the same way.
set -u
version='@VERSION@'
passive=0
[ "${1:-}" = "--passive" ] && passive=1
say() { [ "$passive" = 1 ] || echo "$@"; }

# Relative values of XDG_DATA_HOME are ignored, as the launcher ignores them.
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
root="$data_home/tolvane-launcher"
record="$data_home/com.tavomirkelrp.launcher/update-failed.txt"

staging=""
target=""
cleanup() {
  [ -z "$staging" ] || rm -rf "$staging"
  staging=""
}
trap cleanup EXIT
# dash runs no EXIT trap when a signal ends it.
trap 'cleanup; trap - EXIT; exit 129' HUP
trap 'cleanup; trap - EXIT; exit 130' INT
trap 'cleanup; trap - EXIT; exit 143' TERM

# Field $2 of a process's stat line counted after the command name (1: its state, 20:
# its start time); empty once it is gone.
process_field() {
  [ -r "/proc/$1/stat" ] || return 0
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"
}
# True while the process still runs (a zombie has ended).
running() {
  case "$(process_field "$1" 1)" in "" | Z) return 1 ;; *) return 0 ;; esac
}

# Writes the note for the previous launcher in one rename: the reason and the first line
# the failing tool said.
write_record() {
  detail=$(printf '%s\n' "$2" | head -n 1 | tr -d '\000-\037\177' | cut -b 1-400)
  mkdir -p "${record%/*}" &&
    printf 'version=%s\nreason=%s\ndetail=%s\n' "$version" "$1" "$detail" >"$record.tmp" &&
    mv -f "$record.tmp" "$record" || rm -f "$record.tmp"
}

# Points `current` at versions/$1 in one rename. A `.current.new` left by an install that
# was cut short is replaced, never followed.
switch_to() {
  rm -rf "$root/.current.new" &&
    ln -s "versions/$1" "$root/.current.new" &&
    mv -T "$root/.current.new" "$root/current"
}

# Starts the launcher `current` points at, in a session of its own (without the lock);
# sets launcher_pid.
start_current() {
  (cd / && exec setsid "$root/current/tolvane-launcher" </dev/null >/dev/null 2>&1 9>&-) &
  launcher_pid=$!
}

# The launcher counts as started once it has run for 10 s, or when it ended by itself with
# success (a second copy hands over to the one already running and ends so).
started() {
  i=0
  while [ $i -lt 100 ] && running "$launcher_pid"; do
    sleep 0.1
    i=$((i + 1))
  done
  running "$launcher_pid" && return 0
  wait "$launcher_pid"
}

# The install failed: nothing of it stays, the previous version runs again and, when the
# launcher handed over to us, it finds the note saying why.
give_up() {
  cleanup
  [ -z "$target" ] || rm -rf "$target"
  echo "Installing Tolvane ZU-ZU launcher $version failed: $1${2:+ ($2)}" >&2
  if [ "$passive" = 1 ]; then
    write_record "$1" "$2"
    [ -x "$root/current/tolvane-launcher" ] && start_current
  fi
  exit 1
}

# The launcher that started us ends right after; wait (at most 15 s) so the new one does
# not meet it as a second instance. Only that process counts: its start time tells it
# from a process that got the same id meanwhile.
if [ "$passive" = 1 ] && [ "$PPID" -gt 1 ]; then
  parent_start=$(process_field "$PPID" 20)
  i=0
  while [ $i -lt 150 ] && running "$PPID" && [ "$(process_field "$PPID" 20)" = "$parent_start" ]; do
    sleep 0.1
    i=$((i + 1))
  done
fi

say "Installing Tolvane ZU-ZU launcher $version into $root"
# A link in the place of a folder would make the mode change and the pruning below act
# on whatever it points at.
[ -L "$root" ] && give_up switch "$root is a symbolic link"
mkdir -p "$root" && chmod 700 "$root" || give_up switch "cannot make $root"
[ -L "$root/versions" ] && give_up switch "$root/versions is a symbolic link"
mkdir -p "$root/versions" || give_up switch "cannot make $root/versions"
versions_dir=$(cd "$root/versions" && pwd -P) || give_up switch "cannot enter $root/versions"

# One installer at a time: another one's pruning would take the version this one unpacks.
# The lock stays a file of its own; removing it would let a third installer lock a new one.
[ -L "$root/install.lock" ] && give_up switch "$root/install.lock is a symbolic link"
command exec 9>>"$root/install.lock" || give_up switch "cannot open $root/install.lock"
flock -w 600 9 || give_up switch "another installer is still installing into $root"

previous=$(readlink "$root/current" 2>/dev/null)
previous=${previous#versions/}
[ -n "$previous" ] && [ -x "$root/versions/$previous/tolvane-launcher" ] || previous=""

# A staging folder names its installer, so one left by an installer that was killed
# outright can be told from one still being filled.
for stale in "$root/versions"/.incoming-*; do
  [ -d "$stale" ] || continue
  owner=${stale##*/.incoming-}
  running "${owner%%-*}" || rm -rf "$stale"
done
staging=$(mktemp -d "$root/versions/.incoming-$$-XXXXXX") || give_up extract "cannot make a staging folder"
payload_line=$(awk '/^__TOLVANE_PAYLOAD__$/ { print NR + 1; exit 0 }' "$0")
[ -n "$payload_line" ] || give_up damaged "no payload"
if ! out=$(tail -n "+$payload_line" "$0" | tar -xzf - -C "$staging" 2>&1); then
  case "$out" in *"gzip:"* | *"Unexpected EOF"*) give_up damaged "$out" ;; esac
  # tar's first words on a full disk need not say so ("Wrote only 2048 of 10240 bytes").
  free_kb=$(df -Pk "$staging" 2>/dev/null | awk 'NR == 2 { print $4 }')
  [ -n "$free_kb" ] && [ "$free_kb" -lt 1024 ] && give_up space "$out"
  give_up extract "$out"
fi
[ -x "$staging/tolvane-launcher" ] || give_up damaged "no tolvane-launcher in the payload"

n=1
while [ -e "$root/versions/$version-$n" ]; do n=$((n + 1)); done
target="$root/versions/$version-$n"
out=$(mv "$staging" "$target" 2>&1) || give_up extract "$out"
staging=""
# On the disk before `current` names it, and the switch itself after: a power cut must
# not leave `current` naming a folder of empty files.
out=$(find "$target" -exec sync -- {} + 2>&1 && sync -- "$root/versions" 2>&1) || give_up extract "$out"
out=$(switch_to "$version-$n" 2>&1) || give_up switch "$out"
sync -- "$root" 2>/dev/null

say "Starting the launcher"
start_current
started
code=$?
if [ "$code" != 0 ]; then
  # The new version does not run: back to the one it replaced, and that one is started.
  if [ -n "$previous" ] && switch_to "$previous" 2>/dev/null; then
    give_up start "exit status $code"
  fi
  # Nothing to go back to: the new version stays, for the player to see for themselves.
  target=""
  echo "the new launcher ended with status $code" >&2
  exit 1
fi
target=""
rm -f "$record"

# Keep the version in use, the one it replaced and any version a process still runs from;
# when nothing was replaced, the newest other version (by version order) stays instead.
running_versions=$(
  find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%l\n' 2>/dev/null |
    under="$versions_dir/" awk 'BEGIN { p = ENVIRON["under"] }
      index($0, p) == 1 { rest = substr($0, length(p) + 1); sub(/\/.*/, "", rest); printf " %s", rest }'
)
in_use=" $version-$n $previous $running_versions "
kept_older=0
[ -n "$previous" ] && kept_older=1
# Only inside the folder checked at the start, entered first: a link put in the place of
# `versions` (or of the install folder) since then leaves everything as it is.
(
  [ ! -L "$root" ] && [ ! -L "$root/versions" ] && cd "$root/versions" && [ "$(pwd -P)" = "$versions_dir" ] || exit 0
  for dir in $(ls -1 | sort -rV); do
    case "$in_use" in *" $dir "*) continue ;; esac
    if [ "$kept_older" = 0 ]; then
      kept_older=1
      continue
    fi
    rm -rf "./$dir"
  done
)

[ "$passive" = 1 ] && rm -f "$0"
exit 0
__TOLVANE_PAYLOAD__
