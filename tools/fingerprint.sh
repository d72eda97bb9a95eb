#!/usr/bin/env bash
# Prints one fingerprint of what the two programs make of every image at hand:
# the examples and the public BMP and PNG suites, each converted alone (plain
# and dithered) with its messages and exit status, and each packet's bytes,
# info line, unpacked BMP and PNG and carray header. Two builds whose
# fingerprints match behave alike on all of it; a change meant to alter
# nothing is checked by running this before and after.
#
#   tools/fingerprint.sh BUILD_DIR [SOURCE_DIR] [-v]
#
# -v prints the per-file lines instead of their hash, to find what differs.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "${2:-$(dirname "$0")/..}" && pwd)
verbose=${3:-}
pixbake=$build/pixbake
tsatool=$build/tsatool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

images=()
while IFS= read -r -d '' image; do images+=("$image"); done < <(
  find "$source/examples" "$source/../shared/bmpsuite" "$source/../shared/pngsuite" -maxdepth 2 -type f \
    \( -iname '*.bmp' -o -iname '*.png' \) -print0 2>/dev/null | LC_ALL=C sort -z)

fingerprint() {
  local n=0
  for image in "${images[@]}"; do
    n=$((n + 1))
    for options in "" "--dither"; do
      local dir=$work/$n${options:+d}
      mkdir -p "$dir"
      cp "$image" "$dir/in.${image##*.}"
      status=0
      (cd "$dir" && "$pixbake" $options -i 7 "in.${image##*.}" >out.txt 2>err.txt) || status=$?
      echo "${image#"$source/"} [$options] exit $status: $(cat "$dir/out.txt" "$dir/err.txt" | tr '\n' '|')"
      if [ -f "$dir/in.tsa" ]; then
        (
          cd "$dir"
          echo "  packet $(sha256sum <in.tsa | cut -c1-16)"
          echo "  info $("$tsatool" info in.tsa 2>&1 | tr '\n' '|')"
          "$tsatool" unpack --force in.tsa >/dev/null 2>&1 && echo "  bmp $(sha256sum <in.bmp | cut -c1-16)"
          "$tsatool" unpack --force --png in.tsa >/dev/null 2>&1 && echo "  png $(sha256sum <in.png | cut -c1-16)"
          echo "  carray $("$tsatool" carray in.tsa 2>&1 | sha256sum | cut -c1-16)"
        )
      fi
      rm -rf "$dir"
    done
  done
}

if [ "$verbose" = -v ]; then
  fingerprint
else
  echo "$(fingerprint | sha256sum | cut -c1-64) over ${#images[@]} images"
fi
