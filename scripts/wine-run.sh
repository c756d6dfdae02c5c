#!/usr/bin/env bash
# Runs one Windows program under Wine in a throw-away prefix:
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]     exit code is the program's
#   scripts/wine-run.sh --prepare                 only make the template (see below)
#   scripts/wine-run.sh --tls-dir                 print the folder of the template's TLS files
# WINE_RUN_DISPLAY=null runs GUI programs with Wine's null graphics driver (see below).
# It is the Windows build's CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs every Windows test
# program through it.
#
# The prefix template is made once under $WINE_RUN_HOME (default build/wine): `wineboot`,
# then a test CA and a certificate for localhost/127.0.0.1 signed by it (tls/ca.pem,
# tls/server-cert.pem, tls/server-key.pem; the Linux-side test server serves them through
# `tolvane-simulator --tls-dir`), and the CA is added to the prefix's own Root store by a
# small Windows program (tests/windows/tools/add_root_cert.cpp), so the programs under test
# trust the server the ordinary way. Each run copies the template, keeps its wineserver up
# for the whole run (the tests start and end many processes; without it the server would
# stop and restart between them), and deletes the copy afterwards.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
home="${WINE_RUN_HOME:-$repo/build/wine}"
template="$home/template"
tls="$home/tls"

wine_missing() {
  echo "wine-run: wine64 is not installed (scripts/install-deps.sh --windows)" >&2
  exit 127
}
command -v wine >/dev/null && command -v wineserver >/dev/null || wine_missing
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || wine_missing

export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko download prompts, no desktop menu entries.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# A window test names its own X server (an Xvfb it started); nothing else sees one.
if [ -n "${WINE_RUN_DISPLAY:-}" ]; then export DISPLAY="$WINE_RUN_DISPLAY"; fi

helper_src="$repo/tests/windows/tools/add_root_cert.cpp"
want="$(wine --version) $(cat "$helper_src" "$0" | sha256sum | cut -c1-16)"

make_tls() {
  local dir=$1 ext="$1/ext.cnf"
  mkdir -p "$dir"
  printf '%s\n' \
    '[ca]' 'basicConstraints=critical,CA:TRUE' 'keyUsage=critical,keyCertSign,cRLSign' \
    'subjectKeyIdentifier=hash' \
    '[server]' 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
    'extendedKeyUsage=serverAuth' 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
    'subjectKeyIdentifier=hash' 'authorityKeyIdentifier=keyid:always' > "$ext"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/ca-key.pem" 2>/dev/null
  openssl req -new -x509 -key "$dir/ca-key.pem" -subj "/CN=Tolvane Wine Test CA" -days 3650 \
    -extensions ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat "$ext") -out "$dir/ca.pem"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/server-key.pem" 2>/dev/null
  openssl req -new -key "$dir/server-key.pem" -subj "/CN=localhost" -out "$dir/server.csr"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -CAcreateserial \
    -days 3650 -extfile "$ext" -extensions server -out "$dir/server-cert.pem" 2>/dev/null
  rm -f "$dir/server.csr" "$dir/ca.srl" "$ext"
  chmod 600 "$dir/server-key.pem" "$dir/ca-key.pem"
}

# Makes the template unless the current one was made by this script, helper and Wine.
prepare() {
  mkdir -p "$home"
  exec 9>"$home/.lock"
  flock 9
  if [ -d "$template" ] && [ -d "$tls" ] && [ "$(cat "$home/.stamp" 2>/dev/null)" = "$want" ]; then
    exec 9>&-
    return
  fi
  echo "wine-run: making the prefix template in $template" >&2
  rm -rf "$template" "$tls" "$home/template.new" "$home/tls.new"
  make_tls "$home/tls.new"
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -static "$helper_src" -lcrypt32 -o "$home/add_root_cert.exe"
  (
    export WINEPREFIX="$home/template.new"
    wineboot -i >/dev/null 2>&1
    wine "$home/add_root_cert.exe" "$(winepath -w "$home/tls.new/ca.pem")"
    wineserver -w
  )
  mv "$home/tls.new" "$tls"
  mv "$home/template.new" "$template"
  echo "$want" > "$home/.stamp"
  exec 9>&-
}

case "${1:-}" in
  --prepare) prepare; exit 0 ;;
  --tls-dir) prepare; echo "$tls"; exit 0 ;;
  ""|-*) echo "usage: wine-run.sh PROGRAM.exe [ARGS...] | --prepare | --tls-dir" >&2; exit 2 ;;
esac

prepare
# Copies left by runs that were killed outright (no test runs anywhere near this long).
find "$home" -maxdepth 1 -name 'run.*' -mmin +180 -exec rm -rf {} + 2>/dev/null || true
run="$(mktemp -d "$home/run.XXXXXX")"
export WINEPREFIX="$run"
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$run"
}
trap finish EXIT
# drive_c/windows is most of the prefix (about 700 MB of Wine's own DLLs), never written
# by a test: hard links, not copies. Everything else (registry, profiles) is copied.
tar -C "$template" --exclude=./drive_c/windows -cf - . | tar -C "$run" -xf -
cp -al "$template/drive_c/windows" "$run/drive_c/windows"
# WINE_RUN_DISPLAY=null: windows are made without a screen (Wine's null graphics driver),
# so a GUI program such as an installer runs its pages without a display to draw on.
if [ "${WINE_RUN_DISPLAY:-}" = null ]; then
  printf '\n[Software\\\\Wine\\\\Drivers] 1700000000\n"Graphics"="null"\n' >> "$run/user.reg"
fi
wineserver -p
set +e
wine "$@"
rc=$?
set -e
exit "$rc"
