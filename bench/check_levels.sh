#!/usr/bin/env bash
# Converts every benchmark input at each vector level (PIXBAKE_SIMD=avx2,
# ssse3, plain; a level the processor lacks runs the next one down) and
# checks that the packets are the same bytes at every level.
#
# Usage: check_levels.sh PIXBAKE INPUTS
set -euo pipefail
pixbake=$(realpath "$1")
inputs=$(realpath "$2")
out=$(mktemp -d "$inputs/levels-XXXXXX")
trap 'rm -rf "$out"' EXIT

for level in avx2 ssse3 plain; do
  # One output folder per input folder: packets are named from the file name alone.
  find "$inputs" -type d ! -path "$out*" -print0 | sort -z | while IFS= read -r -d '' dir; do
    mkdir -p "$out/$level/${dir#"$inputs"}"
    find "$dir" -maxdepth 1 -type f \( -name '*.bmp' -o -name '*.png' \) -print0 | sort -z |
      PIXBAKE_SIMD=$level xargs -0 -r "$pixbake" --output-dir "$out/$level/${dir#"$inputs"}" >/dev/null
  done
done
packets=$(find "$out/avx2" -name '*.tsa' | wc -l)
diff -r "$out/avx2" "$out/ssse3"
diff -r "$out/avx2" "$out/plain"
echo "check_levels: $packets packets, the same bytes at every level"
