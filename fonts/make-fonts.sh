#!/usr/bin/env bash
# Writes the page's display font: Kanit at the two weights the page uses, its Thai, Latin,
# Latin Extended and Vietnamese parts merged into one face each and cut down to the characters
# the launcher can show (the Thai block, Latin-1, Latin Extended-A/B and Vietnamese for player
# names, the punctuation of its texts), without hinting instructions. Kanit has no left or
# right arrow, which the core's texts use, so those two are drawn from Kanit's own up arrow,
# turned; every character the launcher shows is then drawn in one face. Two small faces
# instead of many spare the web process font matching and the hinting of every Thai glyph at
# first paint. The sources (the Kanit subsets of @fontsource/kanit 5.3.0) and their licence
# stay in fonts/source; the licence also goes with the page (ui/fonts/OFL-Kanit.txt).
#   fonts/make-fonts.sh        needs Debian's fonttools and python3-brotli
set -euo pipefail
cd "$(dirname "$0")/.."
py=/usr/bin/python3  # Debian's python, where fonttools is installed
unicodes="U+0020-007E,U+00A0-024F,U+0300-036F,U+0E01-0E5B,U+1E00-1EFF,U+200B-200D,U+2013-2014,U+2018-2019,U+201C-201D,U+2022,U+2026,U+20AB,U+2190-2193,U+2212,U+25CC"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for weight in 400 600; do
  "$py" - "$work" "$weight" <<'PY'
import sys
from fontTools.merge import Merger
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

work, weight = sys.argv[1], sys.argv[2]
parts = []
for script in ("latin", "latin-ext", "vietnamese", "thai"):
    font = TTFont(f"fonts/source/kanit-{script}-{weight}-normal.woff2")
    font.flavor = None
    path = f"{work}/{script}.ttf"
    font.save(path)
    parts.append(path)
merged = f"{work}/merged.ttf"
Merger().merge(parts).save(merged)

# The right and left arrows, turned from the up arrow and set on the minus sign's axis.
font = TTFont(merged)
glyf, hmtx, cmap = font["glyf"], font["hmtx"], font.getBestCmap()
up, minus = glyf[cmap[0x2191]], glyf[cmap[0x2212]]
up.recalcBounds(glyf)
minus.recalcBounds(glyf)
axis = (minus.yMin + minus.yMax) / 2
side = hmtx[cmap[0x2191]][1]
advance = round(up.yMax - up.yMin + 2 * side)
middle = (up.xMin + up.xMax) / 2
turns = {
    0x2192: ("uni2192", (0, -1, 1, 0, side - up.yMin, axis + middle)),
    0x2190: ("uni2190", (0, 1, -1, 0, side + up.yMax, axis - middle)),
}
glyph_set = font.getGlyphSet()
order = font.getGlyphOrder()
for code, (name, turn) in turns.items():
    pen = TTGlyphPen(glyph_set)
    glyph_set[cmap[0x2191]].draw(TransformPen(pen, turn))
    glyph = pen.glyph()
    glyph.recalcBounds(glyf)
    order.append(name)
    glyf.glyphs[name] = glyph
    hmtx.metrics[name] = (advance, glyph.xMin)
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap[code] = name
font.setGlyphOrder(order)
glyf.glyphOrder = order
font.save(f"{work}/kanit-{weight}.ttf")
PY
  pyftsubset "$work/kanit-$weight.ttf" --unicodes="$unicodes" --layout-features='*' --no-hinting \
    --flavor=woff2 --output-file="ui/fonts/kanit-$weight.woff2"
done
cmp -s fonts/source/OFL-Kanit.txt ui/fonts/OFL-Kanit.txt || cp fonts/source/OFL-Kanit.txt ui/fonts/OFL-Kanit.txt
ls -l ui/fonts/kanit-*.woff2
