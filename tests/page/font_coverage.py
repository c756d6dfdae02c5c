"""Every character the launcher can put on its page by itself is drawn in Kanit: the page's
texts and the Thai texts of the core must all be in the cut-down faces, so a new text never
silently falls back to another font mid-line because the cut left its character out (or
because Kanit never had it: then the face must draw it, as it draws the arrows). Player names
come from outside, so the faces also keep every letter Kanit has for Latin-1, Latin
Extended-A/B and Vietnamese."""
import pathlib
import re
import sys

from fontTools.ttLib import TTFont

root = pathlib.Path(sys.argv[1])
needed = {}


def want(text, where):
    for ch in text:
        if ord(ch) >= 0x20 and ch not in "\t\r\n":
            needed.setdefault(ch, where)


# The page's own files: markup text and every string of the script.
want(re.sub(r"<[^>]*>", " ", (root / "ui/index.html").read_text("utf-8")), "ui/index.html")
script = (root / "ui/launcher.js").read_text("utf-8")
for literal in re.findall(r'"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`|\'(?:[^\'\\\n]|\\.)*\'', script):
    want(literal[1:-1], "ui/launcher.js")
# Texts the core hands to the page: the non-ASCII string literals of the sources.
for source in sorted((root / "src").rglob("*.[ch]*")):
    for literal in re.findall(r'"(?:[^"\\\n]|\\.)*"', source.read_text("utf-8")):
        if any(ord(c) > 0x7E for c in literal):
            want(literal[1:-1], str(source.relative_to(root)))

# Letters of player names: whatever Kanit has in these blocks stays in the cut.
NAME_BLOCKS = [(0x00C0, 0x00FF), (0x0100, 0x024F), (0x0300, 0x036F), (0x1E00, 0x1EFF)]

failed = False
for weight in ("400", "600"):
    source = set()
    for part in ("thai", "latin", "latin-ext", "vietnamese"):
        source |= set(TTFont(root / f"fonts/source/kanit-{part}-{weight}-normal.woff2").getBestCmap())
    face = root / f"ui/fonts/kanit-{weight}.woff2"
    cmap = TTFont(face).getBestCmap()
    for ch, where in sorted(needed.items()):
        if ord(ch) not in cmap:
            print(f"{face.name}: U+{ord(ch):04X} {ch!r} (from {where}) is not in the font")
            failed = True
    for first, last in NAME_BLOCKS:
        for code in range(first, last + 1):
            if code in source and code not in cmap:
                print(f"{face.name}: name letter U+{code:04X} {chr(code)!r} was cut")
                failed = True
sys.exit(1 if failed else 0)
