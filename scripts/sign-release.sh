#!/usr/bin/env bash
# Signs made installers and writes the release folder the community server publishes under
# /updates/launcher/ (scripts/make-release.sh calls it after building; the tests call it on
# their own builds):
#
#   scripts/sign-release.sh --key SECRET_KEY --server https://server.example --version X.Y.Z
#                           --out DIR [--linux INSTALLER.run] [--windows INSTALLER.exe] [--notes TEXT]
#
# DIR receives tolvane-launcher-<version>-<platform>.<run|exe>, a .minisig beside each (the
# trusted comment names the version, so a file cannot be offered as another version) and
# latest.json with one entry per platform given.
set -euo pipefail
key="" server="" version="" out="" linux="" windows="" notes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --server) server="${2%/}"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --linux) linux="$2"; shift 2 ;;
    --windows) windows="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    *) echo "sign-release: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] && [ -n "$server" ] && [ -n "$version" ] && [ -n "$out" ] && [ -n "$linux$windows" ] || { sed -n '2,12p' "$0" >&2; exit 2; }
[[ "$server" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?$ ]] || { echo "sign-release: --server must be an https origin" >&2; exit 2; }
bash "$(dirname "$0")/version-rule.sh" "$version" || exit 2
command -v minisign >/dev/null || { echo "sign-release: minisign is needed (apt-get install minisign)" >&2; exit 1; }
mkdir -p "$out"

entries=()
# publish FILE PLATFORM EXTENSION
publish() {
  local name="tolvane-launcher-$version-$2.$3"
  [ -f "$1" ] || { echo "sign-release: $1 missing" >&2; exit 1; }
  install -m 644 "$1" "$out/$name.tmp"
  mv -f "$out/$name.tmp" "$out/$name"
  rm -f "$out/$name.minisig"
  minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
    -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version")" >/dev/null
  entries+=("$2" "$server/updates/launcher/$name" "$out/$name.minisig")
}
[ -n "$linux" ] && publish "$linux" linux-x86_64 run
[ -n "$windows" ] && publish "$windows" windows-x86_64 exe

python3 - "$out/latest.json" "$version" "$notes" "${entries[@]}" <<'PY'
import base64, datetime, json, os, sys
path, version, notes, rest = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
platforms = {}
for platform, url, sig in zip(rest[0::3], rest[1::3], rest[2::3]):
    platforms[platform] = {"url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}
manifest = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": platforms,
}
if notes:
    manifest["notes"] = notes
with open(path + ".tmp", "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(path + ".tmp", path)
PY
echo "release $version written to $out"
