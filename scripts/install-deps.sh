#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
# `--fuzz` adds clang and libFuzzer's runtime for the fuzz preset; `--windows` adds the
# mingw-w64 cross compilers, Wine and what scripts/build-windows-deps.sh needs to fetch and
# build Debian's curl and libsodium sources for Windows, NSIS for the Windows installer,
# osslsigncode for its Authenticode signatures and 7-Zip (7zz) to look inside it.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git ccache strace
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils xdotool imagemagick fonts-thai-tlwg
  openssl curl python3 chromium minisign fonttools python3-brotli
)
for arg in "$@"; do
  case "$arg" in
    --fuzz) PKGS+=(clang libclang-rt-14-dev) ;;
    --windows) PKGS+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 autoconf automake libtool
                      wine wine64 googletest dpkg-dev xz-utils nsis unzip
                      osslsigncode 7zip) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
