"""Every character the launcher can put on its page by itself, and that Kanit has, is drawn
in Kanit: the page's texts and the Thai texts of the core must all be in the cut-down
faces, so a new text never silently falls back to another font because the cut left its
character out. (Characters Kanit never had, such as the arrow, come from the fallback.)"""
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

failed = False
for weight in ("400", "600"):
    source = set()
    for script_part in ("thai", "latin"):
        source |= set(TTFont(root / f"fonts/source/kanit-{script_part}-{weight}-normal.woff2").getBestCmap())
    face = root / f"ui/fonts/kanit-{weight}.woff2"
    cmap = TTFont(face).getBestCmap()
    missing = sorted((ch, where) for ch, where in needed.items() if ord(ch) in source and ord(ch) not in cmap)
    for ch, where in missing:
        print(f"{face.name}: U+{ord(ch):04X} {ch!r} (from {where}) is not in the font")
        failed = True
sys.exit(1 if failed else 0)
