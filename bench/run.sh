#!/usr/bin/env bash
# The benchmark, in one command: builds pixbake and the benchmark's programs,
# makes the inputs (the same bytes every time), times pixbake against cp and
# ImageMagick, runs the micro-benchmarks, and writes bench/results.md.
#
# Environment: RUNS (rounds per case, default 7), PIXBAKE_BENCH_INPUTS (where
# the ~570 MB of inputs go, default build-bench/inputs), PIXBAKE_SIMD (the
# vector level to time: avx2, ssse3 or plain; the processor's best when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/time ] || missing+=(time)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/spng.h ] || missing+=(libspng-dev)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPIXBAKE_BENCH=ON -DPIXBAKE_TESTS=OFF >/dev/null
cmake --build build-bench -j 2 --target pixbake make_inputs png_floor micro tsa_micro

inputs=${PIXBAKE_BENCH_INPUTS:-build-bench/inputs}
[ -f "$inputs/batch/63.bmp" ] || build-bench/bench/make_inputs "$inputs"
# Every vector level makes the same packets of the inputs.
bash bench/check_levels.sh build-bench/pixbake "$inputs"

python3 bench/bench.py --pixbake build-bench/pixbake --png-floor build-bench/bench/png_floor --inputs "$inputs" \
  --results bench/results.md --runs "${RUNS:-7}"

{
  echo
  echo "Micro-benchmarks (Google Benchmark; items are pixels: EncodePacket makes a 2048 x 2048 image's"
  echo "packet in memory; the loader's figure includes copying the file's bytes and making every pixel word):"
  echo
  echo '```'
  build-bench/bench/micro "$inputs" --benchmark_min_time=0.5 2>/dev/null
  echo '```'
} | tee -a bench/results.md

{
  echo
  echo "tsa.h on the device's side (Google Benchmark): decoding a 4096 x 4096 sheet, runny and literal-heavy,"
  echo "and blitting sprites onto a 1920 x 1080 framebuffer, each against memcpy of the same output bytes:"
  echo
  echo '```'
  build-bench/bench/tsa_micro --benchmark_min_time=0.5 2>/dev/null
  echo '```'
} | tee -a bench/results.md
