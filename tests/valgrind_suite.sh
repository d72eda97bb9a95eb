#!/usr/bin/env bash
# Converts every BMP and PNG variant at hand under valgrind's memcheck: any read of
# uninitialised memory, any uninitialised byte handed to write(), any invalid
# access or leak fails the test.
# Usage: valgrind_suite.sh PIXBAKE SOURCE_DIR BMPSUITE_DIR [PNGSUITE_DIR]
set -euo pipefail
pixbake=$1
source_dir=$2
suite=$3
pngsuite=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$source_dir"/examples/*.bmp "$work"/
if [ -d "$suite" ]; then
  for group in g q b; do
    for f in "$suite/$group"/*.bmp; do cp "$f" "$work/$group-$(basename "$f")"; done
  done
fi
if [ -n "$pngsuite" ] && [ -d "$pngsuite" ]; then
  cp "$pngsuite"/*.png "$work"/
fi

checked=0
failed=0
# Converts $1 under memcheck; $2 says how the file is handed over. Refusals are
# fine here (exit 1); memcheck's own verdict is exit 99.
check() {
  local status=0
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "$pixbake" "$1" >/dev/null 2>"$work/log" || status=$?
  checked=$((checked + 1))
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    echo "memcheck: $2 (exit $status)"
    cat "$work/log"
    failed=$((failed + 1))
  fi
}
for f in "$work"/*.bmp "$work"/*.png; do
  [ -e "$f" ] || continue
  check "$f" "$(basename "$f")"
done
# A pipe is read by the other path of the reader: a few files that way too.
mkfifo "$work/pipe.bmp"
for f in "$source_dir"/examples/*.bmp "$work"/*rle*.bmp "$work"/basi*.png; do
  [ -e "$f" ] || continue
  cat "$f" >"$work/pipe.bmp" 2>/dev/null &
  check "$work/pipe.bmp" "$(basename "$f") through a pipe"
  kill $! 2>/dev/null || true  # a writer left with unread bytes, or without a reader
  wait $! || true
done
echo "$checked files checked under memcheck, $failed with errors"
[ "$failed" -eq 0 ]
