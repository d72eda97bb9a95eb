// Micro-benchmarks: the packet of a runny and of a noisy image, made as the
// converter makes it (EncodePacket, into memory instead of a file), and the
// loader with the making of pixel words for each source format.
//
// Usage: micro FOLDER [benchmark flags]   (FOLDER holds make_inputs' formats/)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "image/colour_image.h"
#include "image/image.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"

namespace {

std::string g_folder;

// Runny: runs of 1 to 64 equal words, as in flat artwork; noisy: no two
// neighbours alike, as in photographs.
std::vector<uint16_t> Words(bool noisy, size_t n) {
    std::vector<uint16_t> words(n);
    uint32_t state = 9;
    for (size_t i = 0; i < n;) {
        state = state * 1664525 + 1013904223;
        const size_t run = noisy ? 1 : 1 + (state >> 26);
        for (size_t j = 0; j < run && i < n; ++j, ++i)
            words[i] = noisy ? static_cast<uint16_t>(i * 40503u) : static_cast<uint16_t>(state >> 8);
    }
    return words;
}


// 2048 x 2048 pixels of those words: the runny one is written compressed,
// the noisy one raw.
void EncodePacketBench(benchmark::State& state, bool noisy) {
    const int side = 2048;
    std::vector<uint32_t> colours;
    for (uint16_t word : Words(noisy, size_t{side} * side)) colours.push_back(ToColour(word));
    const ColourImage image(side, std::move(colours));
    for (auto _ : state) {
        ByteBuffer bytes;
        EncodePacket(image, 0, bytes);
        benchmark::DoNotOptimize(bytes.Memory()[bytes.Size() - 1]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

void LoadBench(benchmark::State& state, const char* name) {
    std::ifstream in(g_folder + "/formats/" + name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        state.SkipWithError("input missing: run make_inputs first");
        return;
    }
    size_t pixels = 0;
    std::unique_ptr<uint16_t[]> words;
    for (auto _ : state) {
        BmpReader bitmap;
        bitmap.LoadFromMemory(bytes.data(), bytes.size());
        pixels = static_cast<size_t>(bitmap.Width()) * static_cast<size_t>(bitmap.Height());
        if (!words) words = std::make_unique<uint16_t[]>(pixels);
        MakePixelWords(bitmap, words.get());
        benchmark::DoNotOptimize(words[pixels - 1]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pixels));
}

}  // namespace

BENCHMARK_CAPTURE(EncodePacketBench, runny, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodePacketBench, noisy, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBench, pal8, "pal8.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBench, rle8, "rle8.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBench, rgb16, "rgb16.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBench, rgb24, "rgb24.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBench, rgb32, "rgb32.bmp")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: micro FOLDER [benchmark flags]\n");
        return 2;
    }
    g_folder = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
