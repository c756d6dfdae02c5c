#!/bin/sh
# Tolvane ZU-ZU launcher @VERSION@ for Linux x86-64: a self-extracting installer.
#
#   <this file> [--passive]
#
# Installs per user under ${XDG_DATA_HOME:-~/.local/share}/tolvane-launcher:
#   versions/<version>-<n>/   the unpacked release (tolvane-launcher, tolvane-headless)
#   current                   a link to the version in use, replaced in one rename
# so a launcher that is running, or an install cut short, never sees a half-written
# folder. Then it starts the new launcher and removes itself. --passive: no questions
# and no output (how the launcher runs it when it updates itself).
set -eu
version='@VERSION@'
passive=0
[ "${1:-}" = "--passive" ] && passive=1
say() { [ "$passive" = 1 ] || echo "$@"; }

root="${XDG_DATA_HOME:-$HOME/.local/share}/tolvane-launcher"
mkdir -p "$root/versions"
chmod 700 "$root"

# The launcher that started us ends right after; wait (at most 15 s) so the new one
# does not meet it as a second instance.
i=0
while [ $i -lt 150 ] && pgrep -u "$(id -u)" -f '(^|/)tolvane-launcher( |$)' >/dev/null 2>&1; do
  sleep 0.1; i=$((i + 1))
done

say "Installing Tolvane ZU-ZU launcher $version into $root"
staging=$(mktemp -d "$root/versions/.incoming-XXXXXX")
trap 'rm -rf "$staging"' EXIT
payload_line=$(awk '/^__TOLVANE_PAYLOAD__$/ { print NR + 1; exit 0 }' "$0")
tail -n "+$payload_line" "$0" | tar -xzf - -C "$staging"
[ -x "$staging/tolvane-launcher" ] || { echo "installer payload is damaged" >&2; exit 1; }

n=1
while [ -e "$root/versions/$version-$n" ]; do n=$((n + 1)); done
target="$root/versions/$version-$n"
mv "$staging" "$target"
trap - EXIT
touch "$target"  # install time, not the archive's, orders the versions below
ln -s "versions/$version-$n" "$root/.current.new"
mv -T "$root/.current.new" "$root/current"

# Keep the new version and the one before it; older ones go.
ls -1dt "$root"/versions/*/ 2>/dev/null | tail -n +3 | while read -r old; do rm -rf "$old"; done

say "Starting the launcher"
( cd / && setsid "$root/current/tolvane-launcher" </dev/null >/dev/null 2>&1 & )
rm -f "$0"
exit 0
__TOLVANE_PAYLOAD__
