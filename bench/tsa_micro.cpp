// Micro-benchmarks of tsa.h, the device's packet reader: tsa_decode of a
// 4096 x 4096 sprite sheet, runny and literal-heavy, and tsa_blit of sprites
// onto a 1920 x 1080 framebuffer, each beside memcpy of the same number of
// output bytes in the same run (the floor any decoder stands on). The
// literal-heavy sheet is decoded compressed, the token path's worst case,
// and raw, the form pixbake writes for it (the smaller by a byte a literal).
//
// Usage: tsa_micro [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#define TSA_IMPLEMENTATION
#include "tsa.h"

#include "packet/packet.h"
#include "platform/byte_buffer.h"

namespace {

constexpr uint32_t kSheet = 4096;
constexpr uint32_t kScreenWidth = 1920, kScreenHeight = 1080;
constexpr uint32_t kSprite = 64;

// Runny: runs of 1 to 64 equal words, as in flat artwork, a third of them
// transparent; literal-heavy: no two neighbours alike, as in photographs.
std::vector<uint16_t> Words(bool literalHeavy, size_t n) {
    std::vector<uint16_t> words(n);
    uint32_t state = 9;
    for (size_t i = 0; i < n;) {
        state = state * 1664525 + 1013904223;
        const size_t run = literalHeavy ? 1 : 1 + (state >> 26);
        const uint16_t word = state % 3 == 0 ? static_cast<uint16_t>(TSA_TRANSPARENT) : static_cast<uint16_t>(state >> 8);
        for (size_t j = 0; j < run && i < n; ++j, ++i)
            words[i] = literalHeavy ? static_cast<uint16_t>(i * 40503u) : word;
    }
    return words;
}

std::vector<uint8_t> MakePacket(PacketForm form, const std::vector<uint16_t>& words, uint32_t width, uint32_t height) {
    ByteBuffer packet;
    WritePacketHeader(packet, form, 0, width, height);
    if (form == PacketForm::Raw) {
        for (uint16_t word : words) packet.Write(&word, 2);  // little-endian, as the benchmark runs
    } else {
        std::vector<uint8_t> tokens(words.size() * 4);
        packet.Write(tokens.data(), EncodeRuns(words.data(), words.size(), tokens.data()));
    }
    return std::vector<uint8_t>(packet.Memory(), packet.Memory() + packet.Size());
}

void DecodeSheet(benchmark::State& state, bool literalHeavy, PacketForm form) {
    const std::vector<uint8_t> packet = MakePacket(form, Words(literalHeavy, size_t{kSheet} * kSheet), kSheet, kSheet);
    std::vector<uint16_t> out(size_t{kSheet} * kSheet);
    for (auto _ : state) {
        const long pixels = tsa_decode(packet.data(), packet.size(), out.data(), out.size());
        if (pixels != static_cast<long>(out.size())) state.SkipWithError(tsa_strerror(static_cast<int>(pixels)));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * 2));
    state.counters["packet_MiB"] = static_cast<double>(packet.size()) / (1 << 20);
}

void CopySheet(benchmark::State& state) {
    const std::vector<uint16_t> in = Words(false, size_t{kSheet} * kSheet);
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * 2));
}

// 64 x 64 runny sprites, 48 pixels apart so that they overlap, from beyond
// the top-left corner to beyond the bottom-right one: every edge clips.
struct Scene {
    std::vector<uint8_t> sprite = MakePacket(PacketForm::Compressed, Words(false, kSprite * kSprite), kSprite, kSprite);
    std::vector<std::pair<int32_t, int32_t>> places;
    size_t bytesCovered = 0;  // the framebuffer bytes the sprites' clipped squares cover, overlaps counted again
    Scene() {
        for (int32_t y = -32; y < int32_t{kScreenHeight}; y += 48) {
            for (int32_t x = -32; x < int32_t{kScreenWidth}; x += 48) {
                places.emplace_back(x, y);
                const int64_t w = std::min<int64_t>(x + kSprite, kScreenWidth) - std::max(x, 0);
                const int64_t h = std::min<int64_t>(y + kSprite, kScreenHeight) - std::max(y, 0);
                bytesCovered += static_cast<size_t>(w * h * 2);
            }
        }
    }
};

void BlitSprites(benchmark::State& state) {
    const Scene scene;
    std::vector<uint16_t> fb(size_t{kScreenWidth} * kScreenHeight);
    for (auto _ : state) {
        for (const auto& [x, y] : scene.places) {
            const int result = tsa_blit(scene.sprite.data(), scene.sprite.size(), kSprite, fb.data(), kScreenWidth,
                                        kScreenHeight, kScreenWidth * 2, x, y, 0);
            if (result != 0) state.SkipWithError(tsa_strerror(result));
        }
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scene.bytesCovered));
    state.counters["sprites"] = static_cast<double>(scene.places.size());
}

// The same bytes as the sprites cover, copied a sprite's row at a time.
void CopySpriteRows(benchmark::State& state) {
    const Scene scene;
    const std::vector<uint16_t> rows(kSprite * kSprite, 0x1234);
    std::vector<uint16_t> fb(size_t{kScreenWidth} * kScreenHeight);
    for (auto _ : state) {
        for (const auto& [x, y] : scene.places) {
            const int32_t left = std::max(x, 0), right = std::min<int32_t>(x + kSprite, kScreenWidth);
            for (int32_t row = std::max(y, 0); row < std::min<int32_t>(y + kSprite, kScreenHeight); ++row)
                std::memcpy(&fb[static_cast<size_t>(row) * kScreenWidth + left], rows.data(),
                            static_cast<size_t>(right - left) * 2);
        }
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scene.bytesCovered));
}

}  // namespace

BENCHMARK_CAPTURE(DecodeSheet, runny, false, PacketForm::Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, literal_heavy, true, PacketForm::Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, literal_heavy_raw, true, PacketForm::Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(CopySheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BlitSprites)->Unit(benchmark::kMillisecond);
BENCHMARK(CopySpriteRows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
