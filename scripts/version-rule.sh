#!/usr/bin/env bash
# Exits 0 when VERSION is one the launcher accepts, 1 when not (saying so), 2 when it cannot
# tell: the launcher's own rule (is_semver in src/update/semver.h) decides, at compile time.
#
#   scripts/version-rule.sh VERSION
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
version="${1:-}"
refuse() { echo "version '$version' is not one the launcher accepts (a semantic version: MAJOR.MINOR.PATCH, numbers without leading zeros)" >&2; exit 1; }
# The rule allows no other characters; these cannot break out of the quoted text below.
[[ "$version" =~ ^[0-9A-Za-z.+-]+$ ]] || refuse
cxx="${CXX:-c++}"
command -v "$cxx" >/dev/null || { echo "version-rule: a C++ compiler is needed ($cxx)" >&2; exit 2; }
out=$(sed "s/@TOLVANE_VERSION_TO_CHECK@/$version/" "$here/cmake/version_rule.cpp.in" |
      "$cxx" -std=c++20 -fsyntax-only -I "$here/src" -x c++ - 2>&1)
[ $? -eq 0 ] && exit 0
[[ "$out" == *"not a version the launcher accepts"* ]] && refuse
echo "version-rule: cannot check the version: $out" >&2
exit 2
