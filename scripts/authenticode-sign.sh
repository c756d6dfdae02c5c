#!/usr/bin/env bash
# Authenticode for the Windows release, with Debian's osslsigncode:
#
#   scripts/authenticode-sign.sh --check     the certificate opens, is valid now and is for code
#                                            signing; the time-stamp server answers
#   scripts/authenticode-sign.sh FILE...     signs each Windows program in place
#
# The certificate comes from the environment, never from the command line, so neither a
# process list nor a log shows where the password is kept or what it is:
#   TOLVANE_SIGN_PKCS12          PKCS#12 file: the code-signing certificate, its key, its chain
#   TOLVANE_SIGN_PASSWORD_FILE   file whose first line is the PKCS#12 password
#   TOLVANE_SIGN_TIMESTAMP_URL   optional RFC 3161 time-stamp server: with it the signature
#                                stays valid after the certificate expires
# makensis runs this script for the uninstaller (!uninstfinalize), so it must not need a
# terminal and says nothing on success.
set -euo pipefail
p12="${TOLVANE_SIGN_PKCS12:-}"
pass="${TOLVANE_SIGN_PASSWORD_FILE:-}"
ts_url="${TOLVANE_SIGN_TIMESTAMP_URL:-}"
fail() { echo "authenticode-sign: $*" >&2; exit 1; }

[ $# -gt 0 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
[ -n "$p12" ] && [ -n "$pass" ] || fail "TOLVANE_SIGN_PKCS12 and TOLVANE_SIGN_PASSWORD_FILE must name the certificate and its password file"
[ -f "$p12" ] && [ -r "$p12" ] || fail "the certificate $p12 cannot be read"
[ -f "$pass" ] && [ -r "$pass" ] || fail "the password file $pass cannot be read"
command -v osslsigncode >/dev/null || fail "osslsigncode is needed (bash scripts/install-deps.sh --windows)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check() {
  command -v openssl >/dev/null || fail "openssl is needed"
  # Only the certificate leaves the file, never the key. OpenSSL 3 reads PKCS#12 files made
  # with older ciphers only with -legacy.
  if ! openssl pkcs12 -in "$p12" -passin "file:$pass" -nokeys -clcerts -out "$tmp/cert.pem" 2>"$tmp/err" &&
     ! openssl pkcs12 -legacy -in "$p12" -passin "file:$pass" -nokeys -clcerts -out "$tmp/cert.pem" 2>>"$tmp/err"; then
    fail "the password in $pass does not open $p12 (or it is no PKCS#12 file)"
  fi
  [ -s "$tmp/cert.pem" ] || fail "$p12 holds no certificate"
  local subject not_before not_after
  subject=$(openssl x509 -in "$tmp/cert.pem" -noout -subject -nameopt oneline)
  not_before=$(openssl x509 -in "$tmp/cert.pem" -noout -startdate | cut -d= -f2)
  not_after=$(openssl x509 -in "$tmp/cert.pem" -noout -enddate | cut -d= -f2)
  openssl x509 -in "$tmp/cert.pem" -noout -checkend 0 >/dev/null ||
    fail "the certificate in $p12 ($subject) expired on $not_after"
  [ "$(date -d "$not_before" +%s)" -le "$(date +%s)" ] ||
    fail "the certificate in $p12 ($subject) is not valid before $not_before"
  openssl x509 -in "$tmp/cert.pem" -noout -ext extendedKeyUsage 2>/dev/null | grep -q "Code Signing" ||
    fail "the certificate in $p12 ($subject) is not a code-signing certificate (its extended key usage lacks Code Signing)"
  if [ -n "$ts_url" ]; then
    # A real request, so a server that is down or answers something else is found before
    # the build rather than at the first program.
    printf 'tolvane time-stamp probe\n' >"$tmp/probe"
    openssl ts -query -data "$tmp/probe" -sha256 -cert -out "$tmp/probe.tsq" 2>/dev/null
    curl -sS --fail --max-time 60 -H 'Content-Type: application/timestamp-query' \
      --data-binary "@$tmp/probe.tsq" -o "$tmp/probe.tsr" "$ts_url" 2>"$tmp/err" ||
      fail "the time-stamp server $ts_url does not answer: $(head -n 1 "$tmp/err")"
    openssl ts -reply -in "$tmp/probe.tsr" -text 2>/dev/null | grep -q "Status: Granted" ||
      fail "the time-stamp server $ts_url did not grant a time stamp"
  fi
}

if [ "$1" = "--check" ]; then
  check
  exit 0
fi

for file in "$@"; do
  [ -f "$file" ] || fail "$file missing"
  args=(sign -pkcs12 "$p12" -readpass "$pass" -h sha256 -n "Tolvane ZU-ZU Launcher")
  [ -z "$ts_url" ] || args+=(-ts "$ts_url")
  rm -f "$tmp/signed"
  if ! osslsigncode "${args[@]}" -in "$file" -out "$tmp/signed" >"$tmp/out" 2>&1; then
    fail "signing $(basename "$file") failed${ts_url:+ (time-stamp server $ts_url)}: $(grep -v '^$' "$tmp/out" | tail -n 3 | tr '\n' ' ')"
  fi
  cat "$tmp/signed" >"$file"
done
