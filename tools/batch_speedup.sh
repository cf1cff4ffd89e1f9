#!/usr/bin/env bash
# Batch speed-up: 16 files through one chain on one core and on all cores, each
# timed REPEAT times; prints the median wall times and their ratio.
#   [JOBS=N] tools/batch_speedup.sh [path/to/qvimage] [REPEAT] [CHAIN...]   (JOBS: default all cores)
set -euo pipefail
tool=${1:-build/release/tools/qvimage}
repeat=${2:-5}
shift $(( $# > 2 ? 2 : $# )) || true
chain=("$@")
[ ${#chain[@]} -gt 0 ] || chain=(levels gamma:1.8 resize:2400x1800:bilinear posterize:6 grey)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" demo -q "$work/demo" >/dev/null
for i in $(seq -w 1 16); do
  "$tool" -q "$work/demo/original.png" "resize:1600x1200:bilinear" "$work/in-$i.bmp"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
run() {  # jobs
  for _ in $(seq "$repeat"); do
    rm -rf "$work/out"
    local start end
    start=$(date +%s.%N)
    "$tool" -q -j "$1" -o "$work/out" "$work"/in-*.bmp "${chain[@]}"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
  done | median
}
cores=${JOBS:-$(nproc)}
one=$(run 1)
all=$(run "$cores")
echo "chain: ${chain[*]}"
echo "16 files, 1 job:        ${one} s (median of $repeat)"
echo "16 files, $cores jobs:  ${all} s (median of $repeat)"
awk -v a="$one" -v b="$all" 'BEGIN { printf "speed-up: %.2fx\n", a / b }'
