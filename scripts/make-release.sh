#!/usr/bin/env bash
# Builds a launcher release for Linux x86-64, signs it and writes the release folder the
# community server publishes under /updates/launcher/.
#
#   scripts/make-release.sh --key SECRET_KEY --server https://server.example [--out DIR]
#                           [--notes TEXT] [-- extra cmake settings ...]
#
# SECRET_KEY is the community's minisign secret key (make one with `minisign -G`; keep it
# off the server). The build carries its public key, recreated from the secret key, so a
# release is always checked against the key that signs the next one. The version is the
# project version in CMakeLists.txt: raise it before making a release.
# The release folder (default build/release-out/<version>) receives:
#   tolvane-launcher-<version>-linux-x86_64.run   the self-extracting installer
#   tolvane-launcher-<version>-linux-x86_64.run.minisig
#   latest.json                                   the release manifest
# Copy all of it into the folder the server serves as /updates/launcher/.
set -euo pipefail
cd "$(dirname "$0")/.."

key="" server="" out="" notes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --server) server="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] && [ -n "$server" ] || { sed -n '2,18p' "$0" >&2; exit 2; }
[[ "$server" == https://* ]] || { echo "--server must be an https origin" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is needed (apt-get install minisign)" >&2; exit 1; }

version=$(sed -n 's/^project(tolvane_launcher VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
out="${out:-build/release-out/$version}"
name="tolvane-launcher-$version-linux-x86_64.run"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -R -s "$key" -p "$work/updater.pub" >/dev/null
public_key=$(base64 -w0 "$work/updater.pub")

cmake --preset release -DTOLVANE_API_ORIGIN="$server" -DTOLVANE_UPDATER_PUBLIC_KEY="$public_key" "$@" >/dev/null
cmake --build build/release -j "$(nproc)" --target tolvane-launcher tolvane-headless

mkdir -p "$work/payload" "$out"
install -m 755 build/release/src/shell/gtk/tolvane-launcher build/release/tolvane-headless "$work/payload/"
sed "s/@VERSION@/$version/g" scripts/linux-installer-header.sh > "$work/$name"
tar -czf - -C "$work/payload" . >> "$work/$name"
chmod 755 "$work/$name"

# The trusted comment names the version, so this file cannot be offered as another one.
minisign -S -s "$key" -m "$work/$name" -x "$work/$name.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version")"
install -m 644 "$work/$name" "$work/$name.minisig" "$out/"

python3 - "$out/latest.json" "$version" "$notes" "$server/updates/launcher/$name" "$out/$name.minisig" <<'PY'
import base64, datetime, json, sys
path, version, notes, url, sig = sys.argv[1:]
manifest = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}},
}
if notes:
    manifest["notes"] = notes
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "release $version written to $out"
