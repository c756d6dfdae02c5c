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

# Castle at night, composed for the launcher's left column (about 604×654 on the page, drawn at
# twice that): the moon in the upper right, a clear middle where the crest and the name stand,
# and the castle along the bottom with its lit windows low in the wall, below any text.
stars=$(awk 'BEGIN { srand(20240611); n = 0; while (n < 110) { x = int(rand() * 1200); y = int(rand() * 900);
  if (x > 230 && x < 970 && y > 180 && y < 860) continue; r = (rand() < 0.15) ? 2 : 1;
  printf "circle %d,%d %d,%d ", x, y, x + r, y; n++ } }')
castle='path "M 300,1300 L 300,1090 L 330,1090 L 330,1010 L 316,1010 L 360,930 L 404,1010 L 390,1010 L 390,1090 L 450,1090 L 450,1040 L 436,1040 L 480,960 L 524,1040 L 510,1040 L 510,1090 L 560,1090 L 560,960 L 544,960 L 600,860 L 656,960 L 640,960 L 640,1090 L 690,1090 L 690,1040 L 676,1040 L 720,960 L 764,1040 L 750,1040 L 750,1090 L 810,1090 L 810,1010 L 796,1010 L 840,930 L 884,1010 L 870,1010 L 870,1090 L 900,1090 L 900,1300 Z"'
windows=""
for w in "350,1130" "470,1150" "590,1120" "602,1170" "720,1150" "840,1130" "400,1210" "800,1210"; do
  x=${w%,*}; y=${w#*,}; windows+="rectangle $x,$y $((x + 9)),$((y + 20)) "
done
convert -size 1200x1300 gradient:'#07100b-#243429' \
  -fill '#f4ead4' -draw "$stars" \
  -fill 'rgba(233,199,129,0.08)' -draw 'circle 930,150 930,40' \
  -fill 'rgba(233,199,129,0.16)' -draw 'circle 930,150 930,80' \
  -fill '#f4ead4' -draw 'circle 930,150 930,106' \
  -fill '#18231d' -draw 'path "M 0,1120 Q 260,1040 520,1100 Q 860,1170 1200,1080 L 1200,1300 L 0,1300 Z"' \
  -fill '#0b110e' -draw "$castle" \
  -fill '#e9c781' -draw "$windows" \
  -fill '#0e1511' -draw 'path "M 0,1250 Q 380,1190 700,1240 Q 980,1280 1200,1230 L 1200,1300 L 0,1300 Z"' \
  "$tmp/castle.png"
convert "$tmp/castle.png" -quality 70 ui/tolvane-castle.webp

# Application and tray icons from the crest.
convert "$tmp/crest.png" -resize 256x256 icons/tolvane.png
convert "$tmp/crest.png" -define icon:auto-resize=256,48,32,16 icons/tolvane.ico
