#!/usr/bin/env bash
# Builds a launcher release for Windows x86-64 and Linux x86-64, makes both installers,
# signs them and writes the release folder the community server publishes under
# /updates/launcher/.
#
#   scripts/make-release.sh --key SECRET_KEY --server https://server.example
#                           --game-host IPv4 --discord-app-id ID --vendor-dll PATH
#                           [--game-port 27016] [--proof-tag TAG] [--out DIR] [--notes TEXT]
#                           [--cert CODESIGN.p12 --cert-password-file FILE [--timestamp-url URL]]
#                           [-- extra cmake settings ...]
#   scripts/make-release.sh --public-key PUBLIC_KEY ...the same settings, no --cert...
#                           rebuilds a published release to check it against the source:
#                           the two installers only, unsigned, no latest.json
#
# SECRET_KEY is the community's minisign secret key (make one with `minisign -G`; keep it
# off the server). The builds carry its public key, recreated from the secret key, so a
# release is always checked against the key that signs the next one. Both release presets
# refuse to configure unless every build setting is given and well-formed, and refuse the
# committed dev key. PATH is the Discord Social SDK's discord_partner_sdk.dll (Windows x64),
# which the community admin holds under the vendor's licence: it goes beside the program in
# the Windows installer and never into this repository.
# The version is the project version in CMakeLists.txt: raise it before making a release.
# It must be one the launcher itself accepts (scripts/version-rule.sh), or nothing is built.
# The release folder (default build/release-out/<version>) receives:
#   tolvane-launcher-<version>-windows-x86_64.exe (+ .minisig)   the Windows installer
#   tolvane-launcher-<version>-linux-x86_64.run   (+ .minisig)   the Linux installer
#   latest.json                                                  the release manifest
# Copy all of it into the folder the server serves as /updates/launcher/.
# With --cert (a PKCS#12 code-signing certificate, its password in FILE) every Windows
# program, the uninstaller and the installer carry an Authenticode signature, time-stamped
# by URL when given; the minisign signature is made last, over the signed installer.
# The programs and installers are rebuilt bit for bit from the commit (SOURCE_DATE_EPOCH
# is its time): scripts/check-reproducible.sh proves it. Nothing is written to the release
# folder until everything is built and signed; one that already holds this version is refused.
set -euo pipefail
cd "$(dirname "$0")/.."

key="" server="" out="" notes="" game_host="" game_port="27016" app_id="" proof_tag="" vendor_dll=""
cert="" cert_password_file="" timestamp_url="" public_key_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --public-key) public_key_file="$2"; shift 2 ;;
    --server) server="${2%/}"; shift 2 ;;
    --game-host) game_host="$2"; shift 2 ;;
    --game-port) game_port="$2"; shift 2 ;;
    --discord-app-id) app_id="$2"; shift 2 ;;
    --proof-tag) proof_tag="$2"; shift 2 ;;
    --vendor-dll) vendor_dll="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --cert) cert="$2"; shift 2 ;;
    --cert-password-file) cert_password_file="$2"; shift 2 ;;
    --timestamp-url) timestamp_url="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
version=$(sed -n 's/^project(tolvane_launcher VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
bash scripts/version-rule.sh "$version" || exit 1
[ -n "$key$public_key_file" ] && [ -n "$server" ] && [ -n "$game_host" ] && [ -n "$app_id" ] || { sed -n '2,35p' "$0" >&2; exit 2; }
[ -z "$key" ] || [ -z "$public_key_file" ] || { echo "--key and --public-key exclude each other" >&2; exit 2; }
[ -z "$public_key_file" ] || [ -z "$cert" ] || { echo "--public-key rebuilds for a check: no --cert" >&2; exit 2; }
[[ "$server" == https://* ]] || { echo "--server must be an https origin" >&2; exit 2; }
[ -n "$vendor_dll" ] || { echo "--vendor-dll is needed: a Windows release without discord_partner_sdk.dll cannot sign in" >&2; exit 2; }
[ -f "$vendor_dll" ] && [ "$(head -c 2 "$vendor_dll")" = "MZ" ] || { echo "--vendor-dll $vendor_dll is not a Windows DLL" >&2; exit 1; }
for tool in minisign makensis x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (bash scripts/install-deps.sh --windows)" >&2; exit 1; }
done
if [ -n "$public_key_file" ]; then
  [ -z "$cert_password_file$timestamp_url" ] || { echo "--cert-password-file and --timestamp-url need --cert" >&2; exit 2; }
elif [ -n "$cert" ]; then
  [ -n "$cert_password_file" ] || { echo "--cert needs --cert-password-file: the file holding the certificate's password" >&2; exit 2; }
  export TOLVANE_SIGN_PKCS12="$cert" TOLVANE_SIGN_PASSWORD_FILE="$cert_password_file" TOLVANE_SIGN_TIMESTAMP_URL="$timestamp_url"
  # A certificate that cannot sign is found now, not after the builds.
  bash scripts/authenticode-sign.sh --check || { echo "make-release: nothing was built or published" >&2; exit 1; }
else
  [ -z "$cert_password_file$timestamp_url" ] || { echo "--cert-password-file and --timestamp-url need --cert" >&2; exit 2; }
  echo "make-release: no code-signing certificate (--cert): the Windows programs and installer are not Authenticode-signed"
fi
# Fixed inputs for bit-for-bit builds: the commit's time for every time stamp, one locale
# and time zone for sorting and dates, one umask for file modes.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null)}"
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || { echo "make-release: not a git checkout; set SOURCE_DATE_EPOCH to the source's time" >&2; exit 1; }
export LC_ALL=C TZ=UTC
umask 022

out="${out:-build/release-out/$version}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$key" ]; then
  minisign -R -s "$key" -p "$work/updater.pub" >/dev/null
else
  cp "$public_key_file" "$work/updater.pub"
fi
public_key=$(base64 -w0 "$work/updater.pub")
settings=(-DTOLVANE_API_ORIGIN="$server" -DTOLVANE_GAME_HOST="$game_host" -DTOLVANE_GAME_PORT="$game_port"
          -DTOLVANE_DISCORD_APP_ID="$app_id" -DTOLVANE_UPDATER_PUBLIC_KEY="$public_key")
[ -n "$proof_tag" ] && settings+=(-DTOLVANE_PROOF_DOMAIN_TAG="$proof_tag")
jobs="${TOLVANE_RELEASE_JOBS:-$(nproc)}"

# refuse_existing: a published release is never overwritten.
refuse_existing() {
  local f
  for f in "$out/tolvane-launcher-$version-"*; do
    [ -e "$f" ] && { echo "make-release: $out already holds version $version ($(basename "$f")); nothing was overwritten" >&2; exit 1; }
  done
  if [ -f "$out/latest.json" ] && python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])).get("version") != sys.argv[2])' \
       "$out/latest.json" "$version" 2>/dev/null; then
    echo "make-release: $out/latest.json already names version $version; nothing was overwritten" >&2
    exit 1
  fi
  return 0
}
refuse_existing

# Linux
cmake --preset release "${settings[@]}" "$@" >/dev/null
cmake --build build/release -j "$jobs" --target tolvane-launcher tolvane-headless tolvane-job-keeper
mkdir -p "$work/linux"
install -m 755 build/release/src/shell/gtk/tolvane-launcher build/release/tolvane-headless \
  build/release/keeper/tolvane-job-keeper "$work/linux/"
linux_installer="$work/tolvane-launcher-$version-linux-x86_64.run"
sed "s/@VERSION@/$version/g" scripts/linux-installer-header.sh > "$linux_installer"
# The same programs give the same archive: names in order, one owner, the commit's time.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --format=gnu \
  -cf - -C "$work/linux" . | gzip -9 -n >> "$linux_installer"
chmod 755 "$linux_installer"

# Windows: the libraries come from the shared cache (quick once built).
bash scripts/build-windows-deps.sh
cmake --preset windows-release "${settings[@]}" "$@" >/dev/null
win=build/windows-release
targets=(tolvane-headless tolvane-start)
main=tolvane-headless.exe
if cmake --build "$win" --target help | grep -q '^tolvane-launcher:'; then
  targets+=(tolvane-launcher)
  main=tolvane-launcher.exe
else
  echo "make-release: this tree builds no tolvane-launcher.exe yet; the installer starts tolvane-headless.exe" >&2
fi
cmake --build "$win" -j "$jobs" --target "${targets[@]}"
files=()
for t in "${targets[@]}"; do
  [ "$t" = tolvane-start ] || files+=("$win/$t.exe")
done
# The web view's loader and its licence, when the desktop program uses them.
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$win" -maxdepth 1 -name 'WebView2Loader*' -print0)
files+=("$vendor_dll=discord_partner_sdk.dll")
windows_installer="$work/tolvane-launcher-$version-windows-x86_64.exe"
authenticode=()
[ -z "$cert" ] || authenticode=(--sign)
bash scripts/make-windows-installer.sh --version "$version" --out "$windows_installer" \
  --stub "$win/tolvane-start.exe" --main "$main" "${authenticode[@]}" "${files[@]}"

# Signed and listed aside, then moved into the release folder with latest.json last, so a
# failure anywhere leaves that folder as it was.
if [ -n "$key" ]; then
  bash scripts/sign-release.sh --key "$key" --server "$server" --version "$version" --out "$work/out" \
    --linux "$linux_installer" --windows "$windows_installer" ${notes:+--notes "$notes"} >/dev/null
else
  mkdir -p "$work/out"
  cp "$linux_installer" "$windows_installer" "$work/out/"
fi
refuse_existing
mkdir -p "$out"
for f in "$work/out"/tolvane-launcher-* "$work/out"/latest.json; do
  [ -e "$f" ] || continue
  cp "$f" "$out/.$(basename "$f").tmp"
  mv -f "$out/.$(basename "$f").tmp" "$out/$(basename "$f")"
done
echo "release $version (commit $(git rev-parse --short HEAD 2>/dev/null), SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) written to $out"

# What a player downloads and what lands on the disk (the vendor's DLL not counted).
installed=0
for entry in "${files[@]}" "$win/tolvane-start.exe"; do
  f="${entry%%=*}"
  [ "$f" = "$vendor_dll" ] || installed=$((installed + $(stat -c %s "$f")))
done
vendor=$(stat -c %s "$vendor_dll")
echo "Windows installer: $(stat -c %s "$windows_installer") bytes ($vendor of them the vendor's DLL before compression);" \
     "installed: $installed bytes without the vendor's DLL"
echo "Linux installer: $(stat -c %s "$linux_installer") bytes"
