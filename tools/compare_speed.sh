#!/usr/bin/env bash
# The tool beside its command-line peers, in one run on one machine: PNG -> PNG
# invert against `vips invert`, and BMP -> BMP of every operation against
# ImageMagick's `convert` doing the same thing. Each job runs REPEAT times; the
# best wall time counts. The input is a photograph (PHOTO, any format the tool reads,
# e.g. Wood.jpg of Debian's mate-backgrounds resized to 2,729 x 2,048), or, when none
# is given, a photograph-like 2,729 x 2,048 picture made with ImageMagick.
#   tools/compare_speed.sh [path/to/qvimage] [REPEAT] [PHOTO]
set -euo pipefail
tool=${1:-build/release/tools/qvimage}
repeat=${2:-5}
photo=${3:-}
convert=/usr/bin/convert
for p in "$convert" vips; do
  command -v "$p" >/dev/null || { echo "needs $p (imagemagick, libvips-tools)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$photo" ]; then
  "$tool" -q "$photo" "$work/photo.png"
else
  "$convert" -size 2729x2048 -seed 7 plasma:fractal -blur 0x3 -attenuate 0.15 +noise Gaussian \
    -depth 8 "$work/photo.png"
fi
"$tool" -q "$work/photo.png" "$work/photo.bmp"

best() {  # command...: the best of $repeat wall times, in milliseconds
  local best=
  for _ in $(seq "$repeat"); do
    local s e
    rm -f "$work"/o.* "$work"/v.* "$work"/c.*  # every run writes a new file
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s%N)
    local ms=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
row() {  # label ours theirs
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-28s %8d %8d %8.2f\n", l, a, b, a / b }'
}

printf "%-28s %8s %8s %8s\n" job "qvimage" peer ratio
"$tool" -q "$work/photo.png" invert "$work/o.png"
vips invert "$work/photo.png" "$work/v.png"
ours=$(best "$tool" -q "$work/photo.png" invert "$work/o.png")
theirs=$(best vips invert "$work/photo.png" "$work/v.png")
row "png invert (vips)" "$ours" "$theirs"
"$tool" -q "$work/photo.png" invert "$work/o.png"
vips invert "$work/photo.png" "$work/v.png"
echo "  sizes: qvimage $(stat -c %s "$work/o.png"), vips $(stat -c %s "$work/v.png") bytes"

# Operation word | the same with convert
jobs=(
  "invert|-negate"
  "posterize:4|-posterize 4"
  "threshold:128:rgb|-threshold 50%"
  "swap:rb|-separate -swap 0,2 -combine"
  "grey|-colorspace gray -type truecolor"
  "levels|-auto-level"
  "gamma:2.2|-gamma 2.2"
  "resize:1364x1024|-resize 1364x1024!"
  "crop:1000x800+100+100|-crop 1000x800+100+100 +repage"
  "rotate|-rotate 90"
  "convolve:0,-1,0/-1,5,-1/0,-1,0|-morphology Convolve 3x3:0,-1,0,-1,5,-1,0,-1,0"
  "blur|-define convolve:scale=! -morphology Convolve Square:1"
  "sharpen|-sharpen 0x1"
  "despeckle|-despeckle"
)
for job in "${jobs[@]}"; do
  word=${job%%|*}
  read -r -a im <<< "${job#*|}"
  # Both must do the job, or the times mean nothing.
  "$tool" -q "$work/photo.bmp" "$word" "$work/o.bmp"
  "$convert" "$work/photo.bmp" "${im[@]}" "bmp3:$work/c.bmp" || { echo "convert ${im[*]} failed" >&2; exit 1; }
  ours=$(best "$tool" -q "$work/photo.bmp" "$word" "$work/o.bmp")
  theirs=$(best "$convert" "$work/photo.bmp" "${im[@]}" "bmp3:$work/c.bmp")
  row "bmp $word" "$ours" "$theirs"
done
