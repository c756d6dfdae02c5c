#!/usr/bin/env bash
# Draws the launcher's artwork (crest, castle background, application icons) with
# ImageMagick vector primitives. The outputs are committed; run again after a change.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Crest: a gold-rimmed shield holding a tower under a crescent moon.
shield='path "M 360,36 L 646,116 L 628,392 Q 592,596 360,690 Q 128,596 92,392 L 74,116 Z"'
inner='path "M 360,78 L 606,148 L 590,390 Q 558,566 360,648 Q 162,566 130,390 L 114,148 Z"'
tower='path "M 288,560 L 288,330 L 270,330 L 270,282 L 292,282 L 292,304 L 314,304 L 314,282 L 340,282 L 340,304 L 380,304 L 380,282 L 406,282 L 406,304 L 428,304 L 428,282 L 450,282 L 450,330 L 432,330 L 432,560 Z"'
roof='path "M 300,282 L 360,170 L 420,282 Z"'
convert -size 720x720 xc:none \
  -fill '#0c1410' -draw "$shield" \
  -fill none -stroke '#e9c781' -strokewidth 16 -draw "$shield" \
  -stroke '#8a7448' -strokewidth 4 -draw "$inner" \
  -stroke none -fill '#e9c781' -draw "$tower" -draw "$roof" \
  -fill '#0c1410' -draw 'path "M 344,560 L 344,492 Q 360,468 376,492 L 376,560 Z"' \
  -draw 'rectangle 352,372 368,412' \
  -fill '#e9c781' -draw 'circle 452,196 452,152' \
  -fill '#0c1410' -draw 'circle 472,182 472,144' \
  -fill '#e9c781' -draw 'path "M 190,236 L 198,258 L 222,258 L 202,272 L 210,294 L 190,280 L 170,294 L 178,272 L 158,258 L 182,258 Z"' \
  -fill none -stroke '#e9c781' -strokewidth 8 -draw 'line 250,600 470,600' \
  "$tmp/crest.png"
convert "$tmp/crest.png" -define webp:lossless=false -quality 88 -define webp:alpha-quality=100 ui/tolvane-crest.webp

# Castle at night: sky gradient, stars, moon, hills and a lit castle silhouette.
stars=$(awk 'BEGIN { srand(20240611); for (i = 0; i < 160; i++) { x = int(rand() * 1672); y = int(rand() * 520); r = (rand() < 0.15) ? 2 : 1; printf "circle %d,%d %d,%d ", x, y, x + r, y } }')
castle='path "M 520,941 L 520,600 L 560,600 L 560,470 L 540,470 L 600,360 L 660,470 L 640,470 L 640,600 L 720,600 L 720,520 L 700,520 L 760,400 L 820,520 L 800,520 L 800,600 L 880,600 L 880,330 L 860,330 L 930,190 L 1000,330 L 980,330 L 980,600 L 1060,600 L 1060,500 L 1040,500 L 1095,390 L 1150,500 L 1130,500 L 1130,600 L 1200,600 L 1200,560 L 1180,560 L 1225,470 L 1270,560 L 1250,560 L 1250,941 Z"'
windows=""
for w in "590,520" "610,520" "750,560" "905,380" "945,380" "925,440" "905,520" "945,520" "1085,540" "1105,540" "1215,600" "660,680" "820,700" "1000,690" "1160,660"; do
  x=${w%,*}; y=${w#*,}; windows+="rectangle $x,$y $((x + 10)),$((y + 22)) "
done
convert -size 1672x941 gradient:'#08100c-#2a3b31' \
  -fill '#f4ead4' -draw "$stars" \
  -fill 'rgba(233,199,129,0.10)' -draw 'circle 1320,190 1320,60' \
  -fill 'rgba(233,199,129,0.18)' -draw 'circle 1320,190 1320,110' \
  -fill '#f4ead4' -draw 'circle 1320,190 1320,136' \
  -fill '#1b2620' -draw 'path "M 0,760 Q 300,640 620,720 Q 980,800 1280,690 Q 1500,620 1672,700 L 1672,941 L 0,941 Z"' \
  -fill '#0b110e' -draw "$castle" \
  -fill '#e9c781' -draw "$windows" \
  -fill '#0e1511' -draw 'path "M 0,860 Q 420,780 840,850 Q 1260,920 1672,820 L 1672,941 L 0,941 Z"' \
  "$tmp/castle.png"
convert "$tmp/castle.png" -quality 70 ui/tolvane-castle.webp

# Application and tray icons from the crest.
convert "$tmp/crest.png" -resize 256x256 icons/tolvane.png
convert "$tmp/crest.png" -define icon:auto-resize=256,48,32,16 icons/tolvane.ico
