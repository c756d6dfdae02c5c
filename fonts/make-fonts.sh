#!/usr/bin/env bash
# Writes the page's display font: Kanit at the two weights the page uses, Thai and Latin
# merged into one face each and cut down to the characters the launcher can show (the Thai
# block, Latin-1 for player names, the punctuation of its texts), without hinting
# instructions. Two small faces instead of four halve the web process's font matching and
# spare it the hinting of every Thai glyph at first paint; other characters fall back to the
# system's fonts. The sources and their licence stay in fonts/source; the licence also goes
# with the page (ui/fonts/OFL-Kanit.txt).
#   fonts/make-fonts.sh        needs Debian's fonttools and python3-brotli
set -euo pipefail
cd "$(dirname "$0")/.."
py=/usr/bin/python3  # Debian's python, where fonttools is installed
unicodes="U+0020-007E,U+00A0-00FF,U+0E01-0E5B,U+200B-200D,U+2013-2014,U+2018-2019,U+201C-201D,U+2022,U+2026,U+2192,U+2212,U+25CC"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for weight in 400 600; do
  "$py" - "$work" "$weight" <<'PY'
import sys
from fontTools.ttLib import TTFont
from fontTools.merge import Merger
work, weight = sys.argv[1], sys.argv[2]
parts = []
for script in ("thai", "latin"):
    font = TTFont(f"fonts/source/kanit-{script}-{weight}-normal.woff2")
    font.flavor = None
    path = f"{work}/{script}.ttf"
    font.save(path)
    parts.append(path)
Merger().merge(parts).save(f"{work}/kanit-{weight}.ttf")
PY
  pyftsubset "$work/kanit-$weight.ttf" --unicodes="$unicodes" --layout-features='*' --no-hinting \
    --flavor=woff2 --output-file="ui/fonts/kanit-$weight.woff2"
done
cmp -s fonts/source/OFL-Kanit.txt ui/fonts/OFL-Kanit.txt || cp fonts/source/OFL-Kanit.txt ui/fonts/OFL-Kanit.txt
ls -l ui/fonts/kanit-*.woff2
