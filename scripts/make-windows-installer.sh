#!/usr/bin/env bash
# Makes the Windows installer (installer/windows/tolvane-launcher.nsi) from built programs:
#
#   scripts/make-windows-installer.sh --version X.Y.Z --out INSTALLER.exe --stub tolvane-start.exe
#                                     --main NAME [--sign] FILE[=NAME]...
#
# Every FILE goes into the version's folder (under NAME when given); --main names the
# program there that the shortcut starts. Needs makensis (Debian package nsis).
# --sign: Authenticode (scripts/authenticode-sign.sh, certificate from its environment) on
# our own programs, the uninstaller as NSIS writes it and the installer itself.
# The same programs give the same installer byte for byte: every file goes in with the time
# SOURCE_DATE_EPOCH (default: the time of the last commit).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
version="" out="" stub="" main="" sign=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --stub) stub="$2"; shift 2 ;;
    --main) main="$2"; shift 2 ;;
    --sign) sign=1; shift ;;
    -*) echo "make-windows-installer: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ -n "$version" ] && [ -n "$out" ] && [ -n "$stub" ] && [ -n "$main" ] && [ $# -gt 0 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-windows-installer: version must be X.Y.Z, got $version" >&2; exit 2; }
command -v makensis >/dev/null || { echo "make-windows-installer: makensis is needed (apt-get install nsis)" >&2; exit 1; }
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)}"
[[ "$epoch" =~ ^[0-9]+$ ]] || { echo "make-windows-installer: SOURCE_DATE_EPOCH must be seconds, got $epoch" >&2; exit 2; }
# binutils' strip stamps a Windows program with the current time, or with this one.
export SOURCE_DATE_EPOCH="$epoch"
sign_tool="$repo/scripts/authenticode-sign.sh"

payload="$(mktemp -d)"
outfile=""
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
trap 'rm -rf "$payload" "$payload.start"; [ -z "$outfile" ] || rm -f "$outfile.part"' EXIT
install -m 644 "$stub" "$payload.start/tolvane-start.exe"
command -v x86_64-w64-mingw32-strip >/dev/null && x86_64-w64-mingw32-strip "$payload.start/tolvane-start.exe"
install -m 644 "$repo/icons/tolvane.ico" "$payload.start/tolvane.ico"
nsis_sign=()
if [ "$sign" = 1 ]; then
  # Signed after stripping, which would drop the signature.
  signed=("$payload.start/tolvane-start.exe")
  for f in "$payload"/*.exe; do [ -f "$f" ] && signed+=("$f"); done
  bash "$sign_tool" "${signed[@]}"
  nsis_sign=(-DSIGN_UNINSTALLER="bash \"$sign_tool\"")
fi
# NSIS keeps each file's time and gives it to the installed file.
find "$payload" "$payload.start" -type f -exec touch -h -d "@$epoch" {} +
mkdir -p "$(dirname "$out")"
outfile="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
makensis -V2 -WX -DVERSION="$version" -DPAYLOAD="$payload" -DMAIN="$main" -DSTUB="$payload.start/tolvane-start.exe" \
  -DICON="$payload.start/tolvane.ico" -DOUTFILE="$outfile.part" "${nsis_sign[@]}" \
  "$repo/installer/windows/tolvane-launcher.nsi"
[ "$sign" = 0 ] || bash "$sign_tool" "$outfile.part"
mv -f "$outfile.part" "$outfile"
