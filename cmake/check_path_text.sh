#!/usr/bin/env bash
# Fails when a library of the Windows build converts between narrow text and a path by
# itself instead of through base/path_text.h. The standard library reads narrow text in
# the C runtime's locale (each byte one character), so a Thai name becomes another name,
# and writes paths back through a conversion that throws on names Windows allows.
# The check reads the compiled objects, so it also sees the implicit conversions (a
# std::string passed where a path is taken, `path / "literal"`) that no text search can.
#   check_path_text.sh NM LIBRARY...
set -u
nm="${1:?nm program}"
shift
# Mangled names of the conversions:
#   path::_S_convert<char> / _S_convert_loc: narrow text (or a narrow literal) to a path
#   codecvt_utf8_utf16<wchar_t>: path::string(), u8string(), generic_string()
#   codecvt<wchar_t, char>'s constructor: any other narrow<->wide conversion by locale
pattern='_ZNSt10filesystem7__cxx114path10_S_convertIcE|_ZNSt10filesystem7__cxx114path14_S_convert_loc|codecvt_utf8_utf16Iw|_ZNSt7codecvtIwciEC[12]E'
bad=0
for lib in "$@"; do
  # Each line starts "library:member.o:", naming the object the symbol belongs to.
  if ! symbols=$("$nm" -A "$lib"); then
    echo "$lib: cannot be read with $nm"
    bad=1
    continue
  fi
  hits=$(grep -E "$pattern" <<<"$symbols" | sed -E 's/^[^:]*:([^:]*):.*/\1/' | sort -u)
  if [ -n "$hits" ]; then
    while IFS= read -r obj; do
      echo "$(basename "$lib")($obj): converts between narrow text and a path; use path_from_utf8, path_to_utf8 or \"…\"_path (base/path_text.h)"
    done <<<"$hits"
    bad=1
  fi
done
exit $bad
