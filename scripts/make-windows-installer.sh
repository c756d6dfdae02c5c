#!/usr/bin/env bash
# Makes the Windows installer (installer/windows/tolvane-launcher.nsi) from built programs:
#
#   scripts/make-windows-installer.sh --version X.Y.Z --out INSTALLER.exe --stub tolvane-start.exe
#                                     --main NAME FILE[=NAME]...
#
# Every FILE goes into the version's folder (under NAME when given); --main names the
# program there that the shortcut starts. Needs makensis (Debian package nsis).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
version="" out="" stub="" main=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --stub) stub="$2"; shift 2 ;;
    --main) main="$2"; shift 2 ;;
    -*) echo "make-windows-installer: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ -n "$version" ] && [ -n "$out" ] && [ -n "$stub" ] && [ -n "$main" ] && [ $# -gt 0 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-windows-installer: version must be X.Y.Z, got $version" >&2; exit 2; }
command -v makensis >/dev/null || { echo "make-windows-installer: makensis is needed (apt-get install nsis)" >&2; exit 1; }

payload="$(mktemp -d)"
trap 'rm -rf "$payload"' EXIT
for entry in "$@"; do
  src="${entry%%=*}"
  name="$(basename "$src")"
  [ "$entry" != "$src" ] && name="${entry#*=}"
  [ -f "$src" ] || { echo "make-windows-installer: $src missing" >&2; exit 1; }
  install -m 644 "$src" "$payload/$name"
  # Our own programs ship without symbols (a release build has none already); DLLs from
  # others (the vendor's, the web view's loader) are signed and stay as they came.
  if [[ "$name" == *.exe ]] && command -v x86_64-w64-mingw32-strip >/dev/null; then
    x86_64-w64-mingw32-strip "$payload/$name"
  fi
done
[ -f "$payload/$main" ] || { echo "make-windows-installer: the main program $main is not among the files" >&2; exit 1; }
mkdir "$payload.start"
trap 'rm -rf "$payload" "$payload.start"' EXIT
install -m 644 "$stub" "$payload.start/tolvane-start.exe"
command -v x86_64-w64-mingw32-strip >/dev/null && x86_64-w64-mingw32-strip "$payload.start/tolvane-start.exe"
mkdir -p "$(dirname "$out")"
makensis -V2 -WX -DVERSION="$version" -DPAYLOAD="$payload" -DMAIN="$main" -DSTUB="$payload.start/tolvane-start.exe" \
  -DICON="$repo/icons/tolvane.ico" -DOUTFILE="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")" \
  "$repo/installer/windows/tolvane-launcher.nsi"
