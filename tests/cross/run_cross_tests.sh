#!/usr/bin/env bash
# tsa.h on the processors it is written for, beside the host:
#
#   - big-endian (s390x) and 32-bit (ARM, hard-float), each under qemu-user:
#     tsa_portable_test.c, built statically with the Debian cross compiler,
#     runs its table of hand-written packets, then prints a line of hashes
#     for each packet made here by the host build's pixbake (from the
#     examples, a few files of both suites when ../shared has them, and the
#     tsa.h fuzz seeds). Every line must be the host's: the same packets
#     decode, stream and draw to the same colours.
#   - Cortex-M0 (arm-none-eabi, -mthumb -Os, TSA_NO_STRERROR): the size of
#     the implementation's object, held at a limit, and a link of a program
#     that calls every function with no C library at all.
#
# The size counted is everything of the object that lies in flash: its code
# (.text) and constant data (.rodata: the magic, switch tables, the error
# texts unless TSA_NO_STRERROR leaves them out), which is the `text` column
# of arm-none-eabi-size, plus `data`, whose initial values also lie in flash
# (none today). libgcc's division, which the M0 calls for want of a divide
# instruction, is the program's and is named, not counted.
#
# usage: tests/cross/run_cross_tests.sh HOST_BUILD_DIR [SOURCE_DIR]
# Exit status 1 when any part failed; every part runs regardless.
set -euo pipefail

m0_limit=2048

build=$(cd "$1" && pwd)
source=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
shared=$source/../shared
work=$build/cross
test_source=$source/tests/cross/tsa_portable_test.c
strict=(-std=c99 -Wall -Wextra -pedantic -Werror -Wconversion -Wshadow "-I$source/include")
status=0

fail() {
  echo "FAILED: $*"
  status=1
}

rm -rf "$work"
mkdir -p "$work/packets"

echo "-- packets"
inputs=("$source"/examples/*.bmp "$source"/examples/*.png)
# Raw and compressed, transparent pixels (the key, alpha, tRNS), odd sizes
# from 1 x 1 to 127 x 64.
for file in pngsuite/basn6a08.png pngsuite/basn2c16.png pngsuite/tbrn2c08.png pngsuite/s01n3p01.png \
  pngsuite/s03n3p01.png pngsuite/s09n3p02.png pngsuite/s35n3p04.png pngsuite/g25n2c08.png \
  bmpsuite/g/rgb24.bmp bmpsuite/g/pal8nonsquare.bmp bmpsuite/g/pal4rle.bmp bmpsuite/g/rgb16-565.bmp \
  bmpsuite/g/pal1.bmp; do
  if [ -f "$shared/$file" ]; then inputs+=("$shared/$file"); fi
done
"$build/pixbake" --output-dir "$work/packets" -i 1 "${inputs[@]}" >/dev/null
# The fuzz seeds are packets after the 8 bytes that steer the fuzz target:
# several sizes, no pixels, a literal last, raw key words, a wide packet.
for seed in "$source"/fuzz/regressions/tsa/seed-*; do
  tail -c +9 "$seed" >"$work/packets/$(basename "$seed").tsa"
done
cd "$work/packets"
packets=(*.tsa)
echo "${#packets[@]} packets"

echo "-- host"
cc "${strict[@]}" -O2 "$test_source" -o "$work/tsa_portable_test.host"
echo "host: $("$work/tsa_portable_test.host" --machine)"
"$work/tsa_portable_test.host" "${packets[@]}" >"$work/host.txt" || fail "host run"

# TRIPLE EMULATOR MACHINE: built statically, run where --machine says MACHINE.
run_target() {
  local triple=$1 emulator=$2 machine=$3 program=$work/tsa_portable_test.$1 found
  echo "-- $triple under $emulator"
  if ! command -v "$triple-gcc" >/dev/null || ! command -v "$emulator" >/dev/null; then
    fail "$triple-gcc or $emulator is not installed"
    return
  fi
  if ! "$triple-gcc" "${strict[@]}" -O2 -static "$test_source" -o "$program"; then
    fail "$triple: build"
    return
  fi
  found=$("$emulator" "$program" --machine)
  echo "$triple: $found"
  [ "$found" = "$machine" ] || fail "$triple: expected $machine"
  "$emulator" "$program" "${packets[@]}" >"$work/$triple.txt" || fail "$triple: run"
  if diff -u "$work/host.txt" "$work/$triple.txt"; then
    echo "$triple: $(wc -l <"$work/$triple.txt") packets decode, stream and draw as on the host"
  else
    fail "$triple: not the host's colours"
  fi
}
run_target s390x-linux-gnu qemu-s390x "big-endian, 64-bit pointers"
run_target arm-linux-gnueabihf qemu-arm "little-endian, 32-bit pointers"

echo "-- Cortex-M0"
if command -v arm-none-eabi-gcc >/dev/null; then
  m0=(arm-none-eabi-gcc -mcpu=cortex-m0 -mthumb -Os "${strict[@]}")
  cd "$work"
  "${m0[@]}" -DTSA_NO_STRERROR -c "$source/tests/cross/tsa_implementation.c" -o tsa_m0.o
  read -r text data bss _ < <(arm-none-eabi-size -B tsa_m0.o | tail -n 1)
  bytes=$((text + data))
  echo "Cortex-M0: tsa.h implementation $bytes bytes of text (limit $m0_limit)"
  [ "$bytes" -le "$m0_limit" ] || fail "Cortex-M0: the implementation is over $m0_limit bytes"
  # Memory of its own would be state shared by every caller.
  [ $((data + bss)) -eq 0 ] || fail "Cortex-M0: the implementation has $((data + bss)) bytes of data"
  echo "Cortex-M0: the implementation calls" $(arm-none-eabi-nm -u tsa_m0.o | awk '{print $2}')
  # Linked with and without the error texts.
  for texts in "" -DTSA_NO_STRERROR; do
    if "${m0[@]}" $texts -c "$source/tests/cross/tsa_implementation.c" -o tsa_link.o &&
      "${m0[@]}" $texts -ffreestanding -fno-builtin -c "$source/tests/cross/tsa_bare_metal.c" -o bare_metal.o &&
      "${m0[@]}" -nostdlib bare_metal.o tsa_link.o -lgcc -o bare_metal.elf; then
      echo "Cortex-M0: every function linked with no C library ${texts:-(error texts included)}"
    else
      fail "Cortex-M0: the link with no C library ${texts}"
    fi
  done
else
  fail "arm-none-eabi-gcc is not installed"
fi

if [ "$status" -ne 0 ]; then echo "tsa.h on other processors: FAILED"; fi
exit "$status"
