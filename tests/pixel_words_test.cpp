// The word loops at the level in use (ctest runs them at every level): each
// gives, for every piece of every length and start, the words of the
// per-pixel rules of pixel_word.h, and writes nothing past its piece.
#include "packet/pixel_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// Lengths around the loops' steps of 4 and 8 pixels, and around the block of
// 512 colours that the lower levels take B, G, R bytes through.
std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {511u, 512u, 513u, 1030u}) lengths.push_back(n);
    return lengths;
}

// Colours with every reserved word among them: the key colour and a near
// neighbour that shares its word, opaque reds whose plain word is the
// transparent one, a colour next to them, and scattered others; each with
// an alpha around the thresholds below.
std::vector<uint32_t> TestColours(size_t count) {
    const uint32_t special[] = {kKeyColour,      Rgb(251, 3, 252), Rgb(224, 0, 0), Rgb(231, 3, 7),
                                Rgb(232, 0, 0),  Rgb(255, 255, 255), 0};
    const uint32_t alphas[] = {0, 1, 127, 128, 254, 255};
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t colour = i % 3 == 0 ? special[i / 3 % std::size(special)] : (i * 0x9E3779B9u >> 8);
        colours.push_back(colour | alphas[i % std::size(alphas)] << 24);
    }
    return colours;
}

// The colours' B, G, R bytes, in a buffer of exactly their size, so that
// the sanitizers catch a loop that reads past the piece.
std::vector<uint8_t> BgrOf(const uint32_t* colours, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(colours[i] >> 16));
        bytes.push_back(static_cast<uint8_t>(colours[i] >> 8));
        bytes.push_back(static_cast<uint8_t>(colours[i]));
    }
    return bytes;
}

constexpr uint16_t kUntouched = 0xBEEF;
constexpr size_t kGuard = 16;  // words after the piece that must stay untouched

// Calls make(words) on a piece of n words followed by the guard, and checks
// the piece against `expected` and the guard as it was.
template <typename Make>
void ExpectWords(const std::vector<uint16_t>& expected, Make make) {
    std::vector<uint16_t> words(expected.size() + kGuard, kUntouched);
    make(words.data());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(words[i], expected[i]) << "pixel " << i;
    for (size_t i = expected.size(); i < words.size(); ++i) ASSERT_EQ(words[i], kUntouched) << "past the piece";
}

TEST(PixelWords, BgrBytesGiveTheRulesWordsAndColours) {
    const std::vector<uint32_t> all = TestColours(1040);
    for (size_t start : {0u, 1u, 2u, 5u}) {
        for (size_t n : Lengths()) {
            SCOPED_TRACE(std::to_string(n) + " pixels from " + std::to_string(start));
            const uint32_t* colours = all.data() + start;
            const std::vector<uint8_t> bgr = BgrOf(colours, n);
            std::vector<uint16_t> words;
            std::vector<uint32_t> opaque(n + kGuard, 0xDEADBEEF), got = opaque;
            for (size_t i = 0; i < n; ++i) {
                words.push_back(ToStoredWord(colours[i]));
                opaque[i] = colours[i] & 0xFFFFFF;  // B, G, R bytes carry no alpha
            }
            ExpectWords(words, [&](uint16_t* out) { MakeBgrWords(bgr.data(), n, out); });
            MakeBgrColours(bgr.data(), n, got.data());
            ASSERT_EQ(got, opaque);
        }
    }
}

// Rows at once, top-down or bottom-up (a negative step), with padding
// between them, give each row's words.
TEST(PixelWords, RowsAtOnceGiveEachRowsWords) {
    const std::vector<uint32_t> all = TestColours(3 * 40);
    for (size_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 40u}) {
        for (bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + " pixels a row" + (bottomUp ? ", bottom up" : ""));
            constexpr size_t kRows = 3;
            const size_t stride = 3 * width + 2;  // two bytes of padding
            std::vector<uint8_t> bytes;
            std::vector<uint16_t> expected;
            for (size_t y = 0; y < kRows; ++y) {
                const std::vector<uint8_t> row = BgrOf(all.data() + y * width, width);
                bytes.insert(bytes.end(), row.begin(), row.end());
                bytes.insert(bytes.end(), {0xAA, 0xBB});
            }
            bytes.resize(bytes.size() - 2);  // nothing after the last row
            // Bottom up: the first row shown is the last stored.
            for (size_t y = 0; y < kRows; ++y)
                for (size_t x = 0; x < width; ++x)
                    expected.push_back(ToStoredWord(all[(bottomUp ? kRows - 1 - y : y) * width + x]));
            const uint8_t* first = bottomUp ? bytes.data() + (kRows - 1) * stride : bytes.data();
            const ptrdiff_t step = bottomUp ? -static_cast<ptrdiff_t>(stride) : static_cast<ptrdiff_t>(stride);
            ExpectWords(expected, [&](uint16_t* out) { MakeBgrWordsRows(first, step, kRows, width, out); });
        }
    }
}

TEST(PixelWords, ColoursGiveTheRulesWords) {
    const std::vector<uint32_t> all = TestColours(1040);
    for (size_t start : {0u, 3u}) {
        for (size_t n : Lengths()) {
            SCOPED_TRACE(std::to_string(n) + " pixels from " + std::to_string(start));
            const uint32_t* colours = all.data() + start;
            std::vector<uint16_t> opaque;
            for (size_t i = 0; i < n; ++i) opaque.push_back(ToStoredWord(colours[i]));
            ExpectWords(opaque, [&](uint16_t* out) { MakeOpaqueWords(colours, n, out); });
            for (uint32_t threshold : {0u, 1u, 128u, 255u}) {
                SCOPED_TRACE("threshold " + std::to_string(threshold));
                std::vector<uint16_t> withAlpha, dithered;
                for (size_t i = 0; i < n; ++i) {
                    const bool clear = colours[i] >> 24 < threshold;
                    withAlpha.push_back(clear ? kTransparentWord : opaque[i]);
                    dithered.push_back(clear ? kTransparentWord : ToDitheredStoredWord(colours[i], 3 + i, 5));
                }
                ExpectWords(withAlpha, [&](uint16_t* out) { MakeWordsWithAlpha(colours, n, threshold, out); });
                ExpectWords(dithered, [&](uint16_t* out) { MakeDitheredWords(colours, n, 3, 5, threshold, out); });
            }
        }
    }
}

}  // namespace
