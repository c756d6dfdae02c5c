#!/usr/bin/env bash
# Builds the libraries the Windows build links, with mingw-w64, into a cache outside the clone
# ($TOLVANE_CACHE, default ~/.cache/tolvane, folder windows-deps/) linked as build/windows-deps:
#   libcurl    from Debian's curl source package: static, Schannel for TLS (the Windows
#              trust store), HTTP(S) only, no zlib/brotli/zstd/psl/idn/ssh/ldap
#   libsodium  from Debian's libsodium source package, static
#   GoogleTest from Debian's googletest package (/usr/src/googletest), static
#   WebView2   the Microsoft.Web.WebView2 package from NuGet through the `dotnet` client,
#              pinned version, its SHA-512 checked: the header and the x64 loader DLL
# plus a link to Debian's nlohmann/json headers. Debian ships no mingw builds of these.
#
# The source packages come through `apt-get source` with a deb-src entry for the Debian
# mirror apt is already configured with; the entry is removed again afterwards, also on
# failure. A stamp per library names the version and options built, so a second run with
# the same ones, from this clone or any other, does nothing. Needs root (or sudo) for the temporary apt entry; JOBS sets
# the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache="${TOLVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}"
prefix="$cache/windows-deps"
work="$cache/windows-deps-src"
# The clone sees the cache through build/windows-deps, so a fresh clone on a machine that
# built the libraries once reuses them (each library's stamp says what it was built from).
mkdir -p "$prefix" "$root/build"
if [ -d "$root/build/windows-deps" ] && [ ! -L "$root/build/windows-deps" ]; then
  rm -rf "$root/build/windows-deps"
fi
ln -sfn "$prefix" "$root/build/windows-deps"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
host=x86_64-w64-mingw32
jobs="${JOBS:-$(nproc)}"

for tool in "$host-gcc-posix" "$host-g++-posix" cmake ninja dpkg-source autoreconf libtoolize make; do
  command -v "$tool" >/dev/null || { echo "build-windows-deps: $tool missing (scripts/install-deps.sh --windows)" >&2; exit 1; }
done
[ -d /usr/src/googletest ] || { echo "build-windows-deps: /usr/src/googletest missing (googletest package)" >&2; exit 1; }

# The source versions of the Debian packages this machine would install.
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: *//p' | sed 's/+b[0-9]*$//'; }
curl_version=$(candidate libcurl4-openssl-dev)
sodium_version=$(candidate libsodium-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
for v in curl_version sodium_version gtest_version; do
  [ -n "${!v}" ] && [ "${!v}" != "(none)" ] || { echo "build-windows-deps: no version for ${v%_version}" >&2; exit 1; }
done
compiler="$host-g++-posix $("$host-g++-posix" -dumpfullversion), toolchain $(sha256sum "$toolchain" | cut -c1-16)"

curl_options=(
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)
gtest_options=(-Dgtest_disable_pthreads=ON -DINSTALL_GTEST=ON)
# No stack protector: it would need mingw's libssp in every program linking this.
sodium_options=(--disable-shared --enable-static --disable-ssp --disable-dependency-tracking)

# One stamp per library: what was built, from which version, with which options. A library
# whose stamp matches is not built again.
stamp_text() { printf '%s\n' "$1 $2" "$compiler" "${@:3}"; }
want_curl=$(stamp_text curl "$curl_version" "${curl_options[@]}")
want_gtest=$(stamp_text googletest "$gtest_version" "${gtest_options[@]}")
want_sodium=$(stamp_text libsodium "$sodium_version" "${sodium_options[@]}")
current() { [ -f "$prefix/.built-$1" ] && [ "$(cat "$prefix/.built-$1")" = "$2" ]; }

# The WebView2 SDK: only the .nupkg whose SHA-512 matches is unpacked, so what the build
# compiles against is exactly the pinned package whatever the restore left around it.
webview2_version=1.0.3719.77
webview2_sha512=Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw==
want_webview2="Microsoft.Web.WebView2 $webview2_version sha512 $webview2_sha512"
if ! current webview2 "$want_webview2"; then
  for tool in dotnet unzip; do
    command -v "$tool" >/dev/null || { echo "build-windows-deps: $tool missing (needed for the WebView2 SDK)" >&2; exit 1; }
  done
  echo "build-windows-deps: WebView2 SDK $webview2_version"
  wv2=$(mktemp -d)
  trap 'rm -rf "$wv2"' EXIT
  cat > "$wv2/nuget.config" <<'NUGET'
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <clear />
    <add key="nuget.org" value="https://api.nuget.org/v3/index.json" />
  </packageSources>
</configuration>
NUGET
  cat > "$wv2/fetch.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$webview2_version]" /></ItemGroup>
</Project>
CSPROJ
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
       dotnet restore "$wv2/fetch.csproj" --configfile "$wv2/nuget.config" --packages "$wv2/packages" \
       >"$wv2/restore.log" 2>&1; then
    cat "$wv2/restore.log" >&2
    exit 1
  fi
  nupkg="$wv2/packages/microsoft.web.webview2/$webview2_version/microsoft.web.webview2.$webview2_version.nupkg"
  [ -f "$nupkg" ] || { echo "build-windows-deps: restore left no $nupkg" >&2; exit 1; }
  got=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
  if [ "$got" != "$webview2_sha512" ]; then
    echo "build-windows-deps: Microsoft.Web.WebView2 $webview2_version has SHA-512 $got, expected $webview2_sha512" >&2
    exit 1
  fi
  mkdir -p "$wv2/unpacked"
  unzip -q "$nupkg" 'build/native/include/*' 'build/native/x64/WebView2Loader.dll' LICENSE.txt NOTICE.txt -d "$wv2/unpacked"
  rm -rf "$prefix/webview2"
  mkdir -p "$prefix/webview2/include" "$prefix/webview2/x64"
  cp "$wv2/unpacked/build/native/include/WebView2.h" "$wv2/unpacked/build/native/include/WebView2EnvironmentOptions.h" \
     "$prefix/webview2/include/"
  cp "$wv2/unpacked/build/native/x64/WebView2Loader.dll" "$prefix/webview2/x64/"
  cp "$wv2/unpacked/LICENSE.txt" "$wv2/unpacked/NOTICE.txt" "$prefix/webview2/"
  printf '%s\n' "$want_webview2" > "$prefix/.built-webview2"
  rm -rf "$wv2"
  trap - EXIT
fi
todo=()
current curl "$want_curl" || todo+=(curl)
current googletest "$want_gtest" || todo+=(googletest)
current libsodium "$want_sodium" || todo+=(libsodium)
mkdir -p "$prefix/include"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
if ((${#todo[@]} == 0)); then
  echo "build-windows-deps: up to date in $prefix"
  exit 0
fi
echo "build-windows-deps: building ${todo[*]} into $prefix"
rm -rf "$work"
mkdir -p "$work"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake_build() {
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTOLVANE_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

if [[ " ${todo[*]} " == *" googletest "* ]]; then
  echo "build-windows-deps: GoogleTest $gtest_version"
  cmake_build /usr/src/googletest "$work/googletest-build" "${gtest_options[@]}"
  printf '%s\n' "$want_gtest" > "$prefix/.built-googletest"
fi

sources=()
[[ " ${todo[*]} " == *" curl "* ]] && sources+=("curl=$curl_version")
[[ " ${todo[*]} " == *" libsodium "* ]] && sources+=("libsodium=$sodium_version")
if ((${#sources[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  srclist=/etc/apt/sources.list.d/tolvane-windows-deps-src.sources
  remove_entry() { $SUDO rm -f "$srclist"; }
  trap remove_entry EXIT
  trap 'exit 130' INT TERM

  # deb-src twins of the configured Debian entries (this release's suites only, so
  # third-party repositories are left out), in the deb822 form apt reads from sources.list.d.
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  entries=$(
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v RS= -F '\n' '{
          t = u = s = c = g = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^Types:/) t = $i; else if ($i ~ /^URIs:/) u = $i; else if ($i ~ /^Suites:/) s = $i
            else if ($i ~ /^Components:/) c = $i; else if ($i ~ /^Signed-By:/) g = $i
          }
          if (t ~ /[ :]deb( |$)/ && u != "") print u "\t" s "\t" c "\t" g
        }' "$f"
      done
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/URIs: \2\tSuites: \3\tComponents: \4\t/p' "$f"
      done
    } | while IFS=$'\t' read -r uris suites comps signed; do
      keep=()
      for s in ${suites#Suites:}; do
        [[ "$s" =~ ^$codename(-updates|-security)?$ ]] && keep+=("$s")
      done
      ((${#keep[@]})) || continue
      printf 'Types: deb-src\n%s\nSuites: %s\n%s\n%s\n\n' "$uris" "${keep[*]}" "$comps" "$signed"
    done
  )
  [ -n "$entries" ] || { echo "build-windows-deps: no Debian $codename entry in /etc/apt sources" >&2; exit 1; }
  printf '%s\n' "$entries" | $SUDO tee "$srclist" >/dev/null
  echo "build-windows-deps: fetching ${sources[*]}"
  # Only the new entry is refreshed; the other lists are left as they are.
  $SUDO apt-get update -qq -o Dir::Etc::sourcelist="$srclist" -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
  if ! (cd "$work" && apt-get source -qq -o APT::Sandbox::User=root "${sources[@]}") >"$work/apt-source.log" 2>&1; then
    cat "$work/apt-source.log" >&2
    exit 1
  fi
  remove_entry
fi

if [[ " ${todo[*]} " == *" curl "* ]]; then
  echo "build-windows-deps: libcurl $curl_version"
  # Debian's last two patches rename the autotools library for its GnuTLS and NSS flavours;
  # the CMake build does not read them.
  curl_src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')
  cmake_build "$curl_src" "$work/curl-build" "${curl_options[@]}"
  printf '%s\n' "$want_curl" > "$prefix/.built-curl"
fi

if [[ " ${todo[*]} " == *" libsodium "* ]]; then
  echo "build-windows-deps: libsodium $sodium_version"
  sodium_src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*')
  cc="$host-gcc-posix"
  command -v ccache >/dev/null && cc="ccache $cc"
  # Debian's source is the upstream repository without a generated configure script.
  if ! (cd "$sodium_src" && autoreconf -fi &&
         ./configure --host="$host" --prefix="$prefix" "${sodium_options[@]}" CC="$cc" CFLAGS="-O2" &&
         make -j "$jobs" && make install) >"$work/libsodium.log" 2>&1; then
    tail -n 40 "$work/libsodium.log" >&2
    exit 1
  fi
  printf '%s\n' "$want_sodium" > "$prefix/.built-libsodium"
fi

rm -rf "$work"
echo "build-windows-deps: done, installed in $prefix"
