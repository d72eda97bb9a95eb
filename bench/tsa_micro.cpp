// Micro-benchmarks of tsa.h, the device's packet reader: tsa_decode of a
// 4096 x 4096 sprite sheet, runny, flat and literal-heavy, and tsa_blit of
// sprites onto a 1920 x 1080 framebuffer, each beside memcpy of the same
// number of output bytes in the same run (the floor any decoder stands on).
// The literal-heavy sheet is decoded compressed, the token path's worst
// case, and raw, the form pixbake writes for it (the smaller by a byte a
// literal). Last, 64 parsed 32 x 32 sprites on a 320 x 240 display, blitted
// and decoded, and the same from their packets without a parsed handle.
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

constexpr uint32_t kFlatSprite = 32;

// A flat sprite, kFlatSprite square, as drawn artwork is: each row cut into
// runs of 8 to `longest` pixels (a last one up to 15 more), of a handful of
// colours and transparent (two runs of one colour side by side make one).
std::vector<uint16_t> FlatSprite(uint32_t seed, uint32_t longest = 24) {
    static const uint16_t palette[] = {TSA_TRANSPARENT, TSA_TRANSPARENT, 0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x8410};
    std::vector<uint16_t> words;
    uint32_t state = seed;
    for (uint32_t row = 0; row < kFlatSprite; ++row) {
        for (uint32_t col = 0; col < kFlatSprite;) {
            state = state * 1664525 + 1013904223;
            uint32_t run = 8 + (state >> 16) % (longest - 7);
            if (kFlatSprite - col < run + 8) run = kFlatSprite - col;
            words.insert(words.end(), run, palette[state >> 29]);
            col += run;
        }
    }
    return words;
}

// A sheet of many different flat sprites side by side.
std::vector<uint16_t> FlatSheet(uint32_t size, uint32_t longest) {
    std::vector<uint16_t> sheet(size_t{size} * size);
    for (uint32_t top = 0; top < size; top += kFlatSprite) {
        for (uint32_t left = 0; left < size; left += kFlatSprite) {
            const std::vector<uint16_t> sprite = FlatSprite(top * size + left, longest);
            for (uint32_t row = 0; row < kFlatSprite; ++row)
                std::copy_n(&sprite[size_t{row} * kFlatSprite], kFlatSprite, &sheet[size_t{top + row} * size + left]);
        }
    }
    return sheet;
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

// Flat: runs of 8 to 24 pixels; flat8: every run cut at 8 pixels, the
// shortest tokens of flat artwork.
enum class Sheet { Runny, Flat, Flat8, LiteralHeavy };

void DecodeSheet(benchmark::State& state, Sheet sheet, PacketForm form) {
    const std::vector<uint16_t> words =
        sheet == Sheet::Flat    ? FlatSheet(kSheet, 24)
        : sheet == Sheet::Flat8 ? FlatSheet(kSheet, 8)
                                : Words(sheet == Sheet::LiteralHeavy, size_t{kSheet} * kSheet);
    const std::vector<uint8_t> packet = MakePacket(form, words, kSheet, kSheet);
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

// 64 flat sprites, each its own packet, on an 8 x 8 grid over a 320 x 240
// display, 40 x 30 pixels apart: they overlap by two rows, and those on the
// left and top edges are cut.
constexpr uint32_t kDisplayWidth = 320, kDisplayHeight = 240;

struct Display {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<tsa_sprite> sprites;
    std::vector<std::pair<int32_t, int32_t>> places;
    Display() {
        for (int32_t i = 0; i < 64; ++i) {
            packets.push_back(MakePacket(PacketForm::Compressed, FlatSprite(static_cast<uint32_t>(i) + 1), kFlatSprite,
                                         kFlatSprite));
            places.emplace_back(i % 8 * 40 - 4, i / 8 * 30 - 2);
        }
        sprites.resize(packets.size());
        for (size_t i = 0; i < packets.size(); ++i)
            tsa_sprite_parse(&sprites[i], packets[i].data(), packets[i].size(), kFlatSprite);
    }
};

void BlitParsed(benchmark::State& state, bool parsed) {
    const Display display;
    std::vector<uint16_t> fb(size_t{kDisplayWidth} * kDisplayHeight);
    for (auto _ : state) {
        for (size_t i = 0; i < display.sprites.size(); ++i) {
            const auto [x, y] = display.places[i];
            const int result =
                parsed ? tsa_sprite_blit(&display.sprites[i], fb.data(), kDisplayWidth, kDisplayHeight,
                                         kDisplayWidth * 2, x, y, 0)
                       : tsa_blit(display.packets[i].data(), display.packets[i].size(), kFlatSprite, fb.data(),
                                  kDisplayWidth, kDisplayHeight, kDisplayWidth * 2, x, y, 0);
            if (result != 0) state.SkipWithError(tsa_strerror(result));
        }
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * display.sprites.size()));
}

// Each sprite into a buffer of its own.
void DecodeParsed(benchmark::State& state, bool parsed) {
    const Display display;
    std::vector<uint16_t> out(display.sprites.size() * kFlatSprite * kFlatSprite);
    for (auto _ : state) {
        for (size_t i = 0; i < display.sprites.size(); ++i) {
            uint16_t* const words = &out[i * kFlatSprite * kFlatSprite];
            const long result = parsed ? tsa_sprite_decode(&display.sprites[i], words, kFlatSprite * kFlatSprite)
                                       : tsa_decode(display.packets[i].data(), display.packets[i].size(), words,
                                                    kFlatSprite * kFlatSprite);
            if (result < 0) state.SkipWithError(tsa_strerror(static_cast<int>(result)));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * display.sprites.size()));
}

}  // namespace

BENCHMARK_CAPTURE(DecodeSheet, runny, Sheet::Runny, PacketForm::Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, flat, Sheet::Flat, PacketForm::Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, flat8, Sheet::Flat8, PacketForm::Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, literal_heavy, Sheet::LiteralHeavy, PacketForm::Compressed)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeSheet, literal_heavy_raw, Sheet::LiteralHeavy, PacketForm::Raw)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CopySheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BlitSprites)->Unit(benchmark::kMillisecond);
BENCHMARK(CopySpriteRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlitParsed, sprites_parsed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DecodeParsed, sprites_parsed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BlitParsed, packets, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DecodeParsed, packets, false)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
