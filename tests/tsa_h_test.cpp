// tsa.h, the packet reader in C for the device, which the C++ reader
// (ReadPacket) wraps: every packet made from the bundled examples and the
// public BMP and PNG suites decodes to the words it was made of, by every
// entry point; malformed packets fail with their code everywhere, with
// nothing written; the sizes are those that trying every divisor finds;
// rows stream as decoded; blits match a plain loop at every edge. Last, the
// device example's framebuffer.
//
// The implementation is the program's own copy (packet/packet_reader.cpp),
// compiled as C++ with the project's warnings.
#include "tsa.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/image.h"
#include "packet/inspect.h"
#include "packet/packet.h"
#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"
#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// The C header keeps its own copy of the rules the C++ reader takes from
// pixel_word.h.
static_assert(TSA_MAX_PIXELS == kMaxPixels);
static_assert(TSA_TRANSPARENT == kTransparentWord);

constexpr uint16_t kT = kTransparentWord;
constexpr uint8_t kUntouched = 0xA5;  // fills every output buffer before a call

// ------------------------------------------------------------- packets --

Bytes Header(PacketForm form, int32_t number, uint32_t width, uint32_t height) {
    ByteBuffer header;
    WritePacketHeader(header, form, number, width, height);
    return Bytes(header.Memory(), header.Memory() + header.Size());
}

Bytes Packet(PacketForm form, uint32_t width, uint32_t height, const Words& words, int32_t number = 0) {
    Bytes bytes = Header(form, number, width, height);
    if (form == PacketForm::Raw) {
        for (uint16_t word : words) {
            bytes.push_back(static_cast<uint8_t>(word));
            bytes.push_back(static_cast<uint8_t>(word >> 8));
        }
    } else {
        Bytes tokens(words.size() * 4);
        tokens.resize(EncodeRuns(words.data(), words.size(), tokens.data()));
        bytes.insert(bytes.end(), tokens.begin(), tokens.end());
    }
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Words with runs, lone words and transparent stretches, the same each time.
Words Pattern(size_t n, uint32_t seed) {
    Words words(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n;) {
        state = state * 1664525 + 1013904223;
        const uint16_t word = (state >> 29) == 0 ? kT : static_cast<uint16_t>(state >> 8);
        const size_t run = (state >> 20) % 4 == 0 ? 1 + (state >> 12) % 40 : 1;  // a quarter are runs
        for (size_t k = 0; k < run && i < n; ++k) words[i++] = word;
    }
    return words;
}

// ------------------------------------------------------- the C++ reader --

// The code of the EInvalidPacket that ReadPacket throws, or 0 when it reads
// the bytes (into *decoded, when given).
int ReadPacketCode(const Bytes& bytes, DecodedPacket* decoded = nullptr) {
    try {
        DecodedPacket packet = ReadPacket(bytes.data(), bytes.size());
        if (decoded) *decoded = std::move(packet);
        return 0;
    } catch (const EInvalidPacket& error) {
        return error.Code();
    }
}

// A malformed packet: every entry point gives the code and writes nothing.
void ExpectRefusedEverywhere(const Bytes& bytes, int code) {
    EXPECT_EQ(tsa_parse(bytes.data(), bytes.size(), nullptr), code);
    Words words(64, kUntouched);
    EXPECT_EQ(tsa_decode(bytes.data(), bytes.size(), words.data(), words.size()), code);
    tsa_stream stream;
    EXPECT_EQ(tsa_stream_begin(&stream, bytes.data(), bytes.size(), 0), code);
    EXPECT_EQ(tsa_stream_row(&stream, words.data()), code);
    EXPECT_EQ(words, Words(64, kUntouched));
    EXPECT_EQ(tsa_stream_row_flags(&stream, words.data(), TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND, 1), code);
    Bytes fb(8 * 8 * 2, kUntouched);
    EXPECT_EQ(tsa_blit(bytes.data(), bytes.size(), 0, fb.data(), 8, 8, 16, 0, 0, 0), code);
    // A sprite keeps the code, and gives it for every use.
    tsa_sprite sprite;
    EXPECT_EQ(tsa_sprite_parse(&sprite, bytes.data(), bytes.size(), 0), code);
    EXPECT_EQ(tsa_sprite_decode(&sprite, words.data(), words.size()), code);
    EXPECT_EQ(tsa_sprite_stream(&stream, &sprite), code);
    EXPECT_EQ(tsa_stream_row(&stream, words.data()), code);
    EXPECT_EQ(tsa_sprite_blit(&sprite, fb.data(), 8, 8, 16, 0, 0, 0), code);
    EXPECT_EQ(words, Words(64, kUntouched));
    EXPECT_EQ(fb, Bytes(fb.size(), kUntouched));
}

// A sprite parsed at `width` against the calls that take the packet: the
// same result from each, the same words, rows and framebuffer bytes.
void ExpectSpriteSameAsOneShot(const Bytes& bytes, uint32_t width) {
    SCOPED_TRACE("sprite at width " + std::to_string(width));
    tsa_sprite sprite;
    tsa_stream stream, oneShot;
    const int parsed = tsa_sprite_parse(&sprite, bytes.data(), bytes.size(), width);
    ASSERT_EQ(parsed, tsa_stream_begin(&oneShot, bytes.data(), bytes.size(), width));
    ASSERT_EQ(tsa_sprite_stream(&stream, &sprite), parsed);
    if (parsed != 0) return;  // ExpectRefusedEverywhere holds it to writing nothing
    ASSERT_EQ(sprite.width, oneShot.width);
    ASSERT_EQ(sprite.height, oneShot.rows);
    ASSERT_EQ(uint64_t{sprite.pixels}, uint64_t{sprite.width} * sprite.height);

    for (const size_t capacity : {size_t{sprite.pixels}, size_t{sprite.pixels} - 1}) {
        if (capacity > sprite.pixels) continue;  // no pixels: no room a word short
        Words words(sprite.pixels + 1, kUntouched), expected(sprite.pixels + 1, kUntouched);
        EXPECT_EQ(tsa_sprite_decode(&sprite, words.data(), capacity),
                  tsa_decode(bytes.data(), bytes.size(), expected.data(), capacity));
        ASSERT_EQ(words, expected);
    }

    Words row(size_t{sprite.width} + 1, kUntouched), expected = row;
    for (;;) {
        const int result = tsa_stream_row(&stream, row.data());
        ASSERT_EQ(result, tsa_stream_row(&oneShot, expected.data()));
        ASSERT_EQ(row, expected);
        if (result != 1) break;
    }

    // Over a small framebuffer's corners, edges and middle.
    constexpr uint32_t kFb = 24;
    const int32_t w = static_cast<int32_t>(std::min<uint32_t>(sprite.width, 1000));
    const int32_t h = static_cast<int32_t>(std::min<uint32_t>(sprite.height, 1000));
    for (const int32_t x : {-w + 1, -2, 0, 5, int32_t{kFb} - 1}) {
        for (const int32_t y : {-h + 1, 0, 7, int32_t{kFb} - 1}) {
            for (const unsigned flags : {0u, unsigned{TSA_BLIT_BIG_ENDIAN}}) {
                Bytes fb(2 * kFb * kFb, kUntouched), fbExpected = fb;
                ASSERT_EQ(tsa_sprite_blit(&sprite, fb.data(), kFb, kFb, 2 * kFb, x, y, flags),
                          tsa_blit(bytes.data(), bytes.size(), width, fbExpected.data(), kFb, kFb, 2 * kFb, x, y,
                                   flags));
                ASSERT_EQ(fb, fbExpected) << x << ", " << y << " flags " << flags;
            }
        }
    }
}

// Parse, size, decode, stream and a whole blit against the C++ reader, and
// its words against the ones the packet was made of, when they are known.
void ExpectSameAsReader(const Bytes& bytes, const Words* made = nullptr) {
    DecodedPacket packet;
    const int verdict = ReadPacketCode(bytes, &packet);
    if (made) {
        ASSERT_EQ(verdict, 0);
        EXPECT_EQ(packet.words, *made);
    }
    tsa_info info;
    ASSERT_EQ(tsa_parse(bytes.data(), bytes.size(), &info), verdict);
    if (verdict != 0) {
        ExpectRefusedEverywhere(bytes, verdict);
        return;
    }
    EXPECT_EQ(info.number, packet.number);
    EXPECT_EQ(info.compressed != 0, packet.form == PacketForm::Compressed);
    EXPECT_EQ(info.pixels, packet.words.size());
    EXPECT_EQ(info.width_byte, packet.widthByte);
    EXPECT_EQ(info.height_byte, packet.heightByte);

    const std::vector<PacketSize> sizes = SizeCandidates(packet.widthByte, packet.heightByte, packet.words.size());
    uint32_t width = 0, height = 0;
    EXPECT_EQ(tsa_size(&info, &width, &height), sizes.size() == 1 ? 0 : TSA_AMBIGUOUS);
    EXPECT_EQ(width, sizes.front().width);
    EXPECT_EQ(height, sizes.front().height);

    // Exactly the room the pixels take, and a word less.
    const size_t pixels = packet.words.size();
    Words words(pixels + 1, kUntouched);
    EXPECT_EQ(tsa_decode(bytes.data(), bytes.size(), words.data(), pixels), static_cast<long>(pixels));
    EXPECT_EQ(words.back(), kUntouched);
    words.pop_back();
    EXPECT_EQ(words, packet.words);
    if (pixels > 0) {
        std::fill(words.begin(), words.end(), kUntouched);
        EXPECT_EQ(tsa_decode(bytes.data(), bytes.size(), words.data(), pixels - 1), TSA_E_CAPACITY);
        EXPECT_EQ(words, Words(pixels, kUntouched));
    }

    // Rows of the narrowest size; of every size when the width is given.
    for (const PacketSize& size : sizes) {
        tsa_stream stream;
        ASSERT_EQ(tsa_stream_begin(&stream, bytes.data(), bytes.size(), static_cast<uint32_t>(size.width)), 0);
        Words row(size.width + 1, kUntouched);
        for (size_t y = 0; y < size.height; ++y) {
            ASSERT_EQ(tsa_stream_row(&stream, row.data()), 1);
            ASSERT_TRUE(std::equal(row.begin(), row.end() - 1, packet.words.begin() + y * size.width)) << y;
            ASSERT_EQ(row.back(), kUntouched);
        }
        EXPECT_EQ(tsa_stream_row(&stream, row.data()), 0);
    }
    tsa_stream stream;
    EXPECT_EQ(tsa_stream_begin(&stream, bytes.data(), bytes.size(), 0), sizes.size() == 1 ? 0 : TSA_E_AMBIGUOUS);
    ExpectSpriteSameAsOneShot(bytes, 0);
    for (const PacketSize& size : sizes) ExpectSpriteSameAsOneShot(bytes, static_cast<uint32_t>(size.width));
    ExpectSpriteSameAsOneShot(bytes, static_cast<uint32_t>(sizes.front().width) + 1);

    // The whole packet onto a framebuffer of its size: every pixel, except
    // where transparent.
    std::vector<uint16_t> fb(pixels, kUntouched);
    EXPECT_EQ(tsa_blit(bytes.data(), bytes.size(), width, fb.data(), width, height, 2 * size_t{width}, 0, 0, 0), 0);
    for (size_t i = 0; i < pixels; ++i)
        ASSERT_EQ(fb[i], packet.words[i] == kT ? kUntouched : packet.words[i]) << i;
}

// ------------------------------------------------ every converted image --

// The packet pixbake makes of the image, and the same pixels in the other
// form; `words` are the image's pixel words.
std::vector<Bytes> PacketsOf(const ImageReader& image, int32_t number, Words& words) {
    ByteBuffer made;
    const PacketForm form = EncodePacket(image, number, made);
    words.resize(static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height()));
    MakePixelWords(image, words.data());
    const Bytes packet(made.Memory(), made.Memory() + made.Size());
    const PacketForm other = form == PacketForm::Raw ? PacketForm::Compressed : PacketForm::Raw;
    return {packet, Packet(other, static_cast<uint32_t>(image.Width()), static_cast<uint32_t>(image.Height()), words,
                           number)};
}

// Converts every image file under `folder` (with the extension given, or
// every file) that pixbake accepts; returns how many it did.
int CheckImagesIn(const fs::path& folder, const std::string& extension) {
    int converted = 0;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || (!extension.empty() && entry.path().extension() != extension)) continue;
        std::vector<Bytes> packets;
        Words words;
        try {
            packets = PacketsOf(*LoadImageFile(entry.path().string()), converted - 1000, words);
        } catch (const std::exception&) {
            continue;  // a file pixbake refuses makes no packet
        }
        SCOPED_TRACE(entry.path().string());
        for (const Bytes& packet : packets) ExpectSameAsReader(packet, &words);
        ++converted;
    }
    return converted;
}

TEST(TsaDecode, AgreesWithTheReaderOnEveryConvertedImage) {
    const int examples = CheckImagesIn(PIXBAKE_EXAMPLES, ".bmp");
    EXPECT_GE(examples, 3);
    const int bmps = CheckImagesIn(PIXBAKE_BMPSUITE, "");
    const int pngs = CheckImagesIn(PIXBAKE_PNGSUITE, ".png");
    if (fs::exists(PIXBAKE_BMPSUITE)) {
        EXPECT_GT(bmps, 50);
    }
    std::printf("checked %d examples, %d BMP and %d PNG suite images\n", examples, bmps, pngs);
}

TEST(TsaDecode, ShapesOnEitherSideOfTheSizeRule) {
    struct Shape {
        uint32_t width, height;
    };
    const Shape shapes[] = {{1, 1}, {8, 2}, {255, 1}, {256, 1}, {1, 256}, {300, 2}, {2, 300},
                            {256, 512}, {512, 256}, {1, 257}, {257, 257}, {0, 0}};
    uint32_t seed = 1;
    for (const Shape& shape : shapes) {
        for (const PacketForm form : {PacketForm::Raw, PacketForm::Compressed}) {
            SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height));
            const Words words = Pattern(size_t{shape.width} * shape.height, ++seed);
            ExpectSameAsReader(Packet(form, shape.width, shape.height, words), &words);
        }
    }
    // One colour: a run of 126 after another, across every row end.
    const Words oneColour(2100, 0x1234);
    ExpectSameAsReader(Packet(PacketForm::Compressed, 300, 7, oneColour, INT32_MIN), &oneColour);
}

// The fuzz target's findings and seeds, the packet behind the 8 bytes that
// steer the harness: the sprite's calls agree with the one-shot calls, and
// both with the C++ reader.
TEST(TsaSprite, AgreesWithTheOneShotCallsOnTheFuzzFindings) {
    int packets = 0;
    for (const auto& entry : fs::directory_iterator(PIXBAKE_TSA_REGRESSIONS)) {
        const std::string content = testrun::ReadFile(entry.path());
        if (content.size() < 8) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes bytes(content.begin() + 8, content.end());
        ExpectSameAsReader(bytes);
        for (const uint32_t width : {1u, 2u, 17u, 256u}) ExpectSpriteSameAsOneShot(bytes, width);
        ++packets;
    }
    EXPECT_GE(packets, 10);
}

// ------------------------------------------------------ malformed packets --

TEST(TsaParse, MalformedPacketsFailWithTheirCode) {
    const Bytes raw = Header(PacketForm::Raw, 0, 1, 1);
    const Bytes comp = Header(PacketForm::Compressed, 0, 1, 1);
    Bytes magic = Packet(PacketForm::Raw, 1, 1, {0});
    magic[15] = 'E';
    Bytes flag = Packet(PacketForm::Raw, 1, 1, {0});
    flag[22] = 0x48;
    // 2^28 + 1 pixels in runs of 126 and one of 17: a 6 MiB packet.
    Bytes tooMany = Header(PacketForm::Compressed, 0, 0, 0);
    for (uint32_t i = 0; i < TSA_MAX_PIXELS / 126; ++i) tooMany.insert(tooMany.end(), {0x7E, 0x00, 0x00});
    tooMany.insert(tooMany.end(), {0x11, 0x00, 0x00});
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
    };
    const Case cases[] = {
        {"empty", {}, TSA_E_NOT_PACKET},
        {"cut in the header", Bytes(raw.begin(), raw.end() - 1), TSA_E_NOT_PACKET},
        {"wrong magic", magic, TSA_E_NOT_PACKET},
        {"unknown form flag", flag, TSA_E_FORM},
        {"compressed header cut", Bytes(comp.begin(), comp.end() - 1), TSA_E_HEADER},
        {"odd raw body", Join(raw, {1, 2, 3}), TSA_E_ODD_RAW},
        {"count 0x00", Join(comp, {0x00, 0x01, 0x00}), TSA_E_COUNT},
        {"count 0x7F", Join(comp, {0x7F, 0x01, 0x00}), TSA_E_COUNT},
        {"count 0x80", Join(comp, {0x80, 0x01, 0x00}), TSA_E_COUNT},
        {"count 0x81 after a token", Join(comp, {0x01, 0x01, 0x00, 0x81}), TSA_E_COUNT},
        {"run cut after its count", Join(comp, {0x02}), TSA_E_PAST_END},
        {"run cut in its word", Join(comp, {0x02, 0x00}), TSA_E_PAST_END},
        {"literal a byte short", Join(comp, {0xFE, 0x01, 0x00, 0x02}), TSA_E_PAST_END},
        {"pixels missing", raw, TSA_E_NO_SIZE},
        {"a pixel left over", Join(raw, {1, 0, 2, 0}), TSA_E_NO_SIZE},
        {"more pixels than announced", Join(comp, {0x03, 0x01, 0x00}), TSA_E_NO_SIZE},
        {"no size fits", Packet(PacketForm::Raw, 2, 3, Words(7, 1)), TSA_E_NO_SIZE},
        {"empty image with size bytes", Header(PacketForm::Compressed, 0, 0, 1), TSA_E_NO_SIZE},
        {"more than 2^28 pixels", tooMany, TSA_E_TOO_MANY_PIXELS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadPacketCode(c.bytes), c.code);
        ExpectRefusedEverywhere(c.bytes, c.code);
    }
}

// A 16 x 15 packet of ten runs and nothing else, 3 bytes each, some
// transparent, some longer than 32 pixels.
Bytes TenRuns() {
    Words runs;
    uint16_t colour = 0;
    for (const size_t length : {3, 4, 40, 3, 126, 7, 5, 33, 9, 10})
        runs.insert(runs.end(), length, ++colour % 3 == 0 ? kT : colour);
    return Packet(PacketForm::Compressed, 16, 15, runs);
}

TEST(TsaParse, EveryTokenOfARowOfRunsIsChecked) {
    // The C++ reader stands on tsa_parse, so the codes and places are
    // written out here: a count byte that is not one at any token, and a
    // cut at every length.
    const Bytes packet = TenRuns();
    ASSERT_EQ(packet.size(), 32 + 10 * 3);
    for (size_t token = 32; token < packet.size(); token += 3) {
        for (const uint8_t count : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0x81}}) {
            SCOPED_TRACE("count " + std::to_string(count) + " at " + std::to_string(token));
            Bytes changed = packet;
            changed[token] = count;
            tsa_info info;
            EXPECT_EQ(tsa_parse(changed.data(), changed.size(), &info), TSA_E_COUNT);
            EXPECT_EQ(info.error_offset, token);
            ExpectRefusedEverywhere(changed, TSA_E_COUNT);
        }
    }
    for (size_t length = 32; length < packet.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const Bytes cut(packet.begin(), packet.begin() + static_cast<long>(length));
        const bool inToken = (length - 32) % 3 != 0;
        tsa_info info;
        EXPECT_EQ(tsa_parse(cut.data(), cut.size(), &info), inToken ? TSA_E_PAST_END : TSA_E_NO_SIZE);
        if (inToken) {
            EXPECT_EQ(info.error_offset, length - (length - 32) % 3);
        }
        ExpectRefusedEverywhere(cut, inToken ? TSA_E_PAST_END : TSA_E_NO_SIZE);
    }
}

TEST(TsaParse, EveryCutAndEveryChangedByteAgreesWithTheReader) {
    // The 8 x 2 packet of tsa(5), a raw one, and one of ten runs in a row
    // (a flat packet's stretch, which the check takes eight runs at once):
    // each cut short at every length, and each with every value in every
    // byte.
    const Words example = {kT, kT, kT, kT, kT, kT, kT, kT, kT, kT, kT, 0xF800, 0xF800, 0x07E0, 0x001F, 0xFFFF};
    const Bytes runsPacket = TenRuns();
    ASSERT_EQ(runsPacket.size(), 32 + 10 * 3);
    for (const Bytes& packet : {Packet(PacketForm::Compressed, 8, 2, example, 7),
                                Packet(PacketForm::Raw, 3, 2, {1, kT, 3, 4, 5, 6}), runsPacket}) {
        for (size_t length = 0; length < packet.size(); ++length) {
            SCOPED_TRACE("cut at " + std::to_string(length));
            ExpectSameAsReader(Bytes(packet.begin(), packet.begin() + static_cast<long>(length)));
        }
        for (size_t at = 0; at < packet.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
                Bytes changed = packet;
                changed[at] = static_cast<uint8_t>(value);
                ExpectSameAsReader(changed);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// -------------------------------------------------------------- the size --

// Every w x h with the header's bytes and w * h = pixels, narrowest first,
// found by trying every divisor.
std::vector<std::pair<uint32_t, uint32_t>> EveryDivisorSize(uint8_t widthByte, uint8_t heightByte, uint32_t n) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    if (n == 0 && widthByte == 0 && heightByte == 0) sizes.emplace_back(0, 0);
    for (uint32_t d = 1; d * d <= n; ++d) {
        if (n % d != 0) continue;
        for (auto [w, h] : {std::pair{d, n / d}, std::pair{n / d, d}})
            if (w % 256 == widthByte && h % 256 == heightByte) sizes.emplace_back(w, h);
    }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

TEST(TsaSize, AgreesWithTryingEveryDivisor) {
    std::vector<uint32_t> counts;
    for (uint32_t n = 0; n <= 1500; ++n) counts.push_back(n);
    for (uint32_t n : {65535u, 65536u, 65537u, 66049u, 131072u, 196608u, 720720u, 16777216u, TSA_MAX_PIXELS})
        counts.push_back(n);
    for (uint32_t n : counts) {
        // The byte pairs of every factorisation, and a pair next to each.
        std::vector<std::pair<uint8_t, uint8_t>> pairs = {{0, 0}, {1, 1}};
        for (uint32_t w = 1; w * w <= n; ++w) {
            if (n % w != 0) continue;
            for (auto [a, b] : {std::pair{w, n / w}, std::pair{n / w, w}}) {
                pairs.emplace_back(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
                pairs.emplace_back(static_cast<uint8_t>(a), static_cast<uint8_t>(b + 1));
            }
        }
        for (auto [wb, hb] : pairs) {
            SCOPED_TRACE(std::to_string(n) + " pixels, bytes " + std::to_string(wb) + " " + std::to_string(hb));
            const auto sizes = EveryDivisorSize(wb, hb, n);
            tsa_info info{};
            info.pixels = n;
            info.width_byte = wb;
            info.height_byte = hb;
            uint32_t width = 7, height = 7;
            const int result = tsa_size(&info, &width, &height);
            ASSERT_EQ(tsa_size_at(&info, 0, nullptr, nullptr), static_cast<int>(sizes.size()));
            for (uint32_t i = 0; i <= sizes.size(); ++i) {
                uint32_t w = 7, h = 7;
                tsa_size_at(&info, i, &w, &h);
                ASSERT_EQ(std::pair(w, h), i < sizes.size() ? sizes[i] : std::pair(0u, 0u)) << "size " << i;
            }
            if (sizes.empty()) {
                ASSERT_EQ(result, TSA_E_NO_SIZE);
                continue;
            }
            ASSERT_EQ(result, sizes.size() == 1 ? 0 : TSA_AMBIGUOUS);
            ASSERT_EQ(std::pair(width, height), sizes.front());
        }
    }
    EXPECT_EQ(tsa_size(nullptr, nullptr, nullptr), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_size_at(nullptr, 0, nullptr, nullptr), TSA_E_ARGUMENT);
}

// ----------------------------------------------------- decode and stream --

TEST(TsaDecode, BuffersAndArguments) {
    const Bytes empty = Header(PacketForm::Raw, 0, 0, 0);
    EXPECT_EQ(tsa_decode(empty.data(), empty.size(), nullptr, 0), 0);
    const Bytes one = Packet(PacketForm::Raw, 1, 1, {0x1234});
    uint16_t word = kUntouched;
    EXPECT_EQ(tsa_decode(one.data(), one.size(), nullptr, 0), TSA_E_CAPACITY);
    EXPECT_EQ(tsa_decode(one.data(), one.size(), nullptr, 1), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_decode(nullptr, 30, &word, 1), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_decode(nullptr, 0, &word, 1), TSA_E_NOT_PACKET);
    EXPECT_EQ(word, kUntouched);
    // The packet may lie at an odd address.
    Bytes shifted = Join({0}, one);
    EXPECT_EQ(tsa_decode(shifted.data() + 1, one.size(), &word, 1), 1);
    EXPECT_EQ(word, 0x1234);
}

TEST(TsaStream, WidthsAndTheEnd) {
    // 1 x 257 or 257 x 1: the width settles it.
    const Bytes ambiguous = Packet(PacketForm::Compressed, 257, 1, Pattern(257, 3));
    const DecodedPacket decoded = ReadPacket(ambiguous.data(), ambiguous.size());
    tsa_stream stream;
    Words row(257, kUntouched);
    EXPECT_EQ(tsa_stream_begin(&stream, ambiguous.data(), ambiguous.size(), 0), TSA_E_AMBIGUOUS);
    EXPECT_EQ(tsa_stream_row(&stream, row.data()), TSA_E_AMBIGUOUS);
    for (uint32_t width : {2u, 256u, 258u, 513u}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(tsa_stream_begin(&stream, ambiguous.data(), ambiguous.size(), width), TSA_E_WIDTH);
        EXPECT_EQ(tsa_stream_row(&stream, row.data()), TSA_E_WIDTH);
    }
    EXPECT_EQ(row, Words(257, kUntouched));
    ASSERT_EQ(tsa_stream_begin(&stream, ambiguous.data(), ambiguous.size(), 1), 0);
    EXPECT_EQ(stream.rows, 257u);
    for (size_t y = 0; y < 257; ++y) {
        ASSERT_EQ(tsa_stream_row(&stream, row.data()), 1);
        ASSERT_EQ(row[0], decoded.words[y]);
    }
    EXPECT_EQ(tsa_stream_row(&stream, row.data()), 0);
    EXPECT_EQ(tsa_stream_row(&stream, row.data()), 0);

    // The empty image has no rows, at width 0 only.
    const Bytes empty = Header(PacketForm::Compressed, 0, 0, 0);
    ASSERT_EQ(tsa_stream_begin(&stream, empty.data(), empty.size(), 0), 0);
    EXPECT_EQ(tsa_stream_row(&stream, nullptr), 0);
    EXPECT_EQ(tsa_stream_begin(&stream, empty.data(), empty.size(), 1), TSA_E_WIDTH);

    EXPECT_EQ(tsa_stream_begin(nullptr, empty.data(), empty.size(), 0), TSA_E_ARGUMENT);
    ASSERT_EQ(tsa_stream_begin(&stream, ambiguous.data(), ambiguous.size(), 257), 0);
    EXPECT_EQ(tsa_stream_row(&stream, nullptr), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_stream_row(nullptr, row.data()), TSA_E_ARGUMENT);
}

// Rows for a display: the words in the byte order asked for, a transparent
// pixel as the background word (swapped with the rest), at an odd address.
TEST(TsaStream, RowFlagsGiveTheBytesADisplayTakes) {
    const Words words = Pattern(300 * 7, 11);
    const Bytes packets[] = {Packet(PacketForm::Compressed, 300, 7, words), Packet(PacketForm::Raw, 300, 7, words)};
    struct Case {
        const char* name;
        unsigned flags;
        uint16_t background;
        bool bigEndian;
        uint16_t transparent;  // what a transparent pixel becomes
    };
    const Case cases[] = {
        {"host order", 0, 0x1234, false, kT},
        {"big-endian", TSA_BLIT_BIG_ENDIAN, 0x1234, true, kT},
        {"background", TSA_STREAM_BACKGROUND, 0x1234, false, 0x1234},
        {"big-endian on a background", TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND, 0x1234, true, 0x1234},
        {"a black background", TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND, 0x0000, true, 0x0000},
    };
    for (const Bytes& packet : packets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tsa_stream stream;
            ASSERT_EQ(tsa_stream_begin(&stream, packet.data(), packet.size(), 0), 0);
            Bytes row(2 * 300 + 2, kUntouched);
            for (size_t y = 0; y < 7; ++y) {
                ASSERT_EQ(tsa_stream_row_flags(&stream, row.data() + 1, c.flags, c.background), 1);
                Bytes expected(row.size(), kUntouched);
                for (size_t x = 0; x < 300; ++x) {
                    const uint16_t word = words[y * 300 + x] == kT ? c.transparent : words[y * 300 + x];
                    uint8_t* at = expected.data() + 1 + 2 * x;
                    if (c.bigEndian) {
                        at[0] = static_cast<uint8_t>(word >> 8), at[1] = static_cast<uint8_t>(word);
                    } else {
                        std::memcpy(at, &word, 2);  // host order
                    }
                }
                ASSERT_EQ(row, expected) << "row " << y;
            }
            EXPECT_EQ(tsa_stream_row_flags(&stream, row.data(), c.flags, c.background), 0);
        }
    }
    tsa_stream stream;
    ASSERT_EQ(tsa_stream_begin(&stream, packets[0].data(), packets[0].size(), 0), 0);
    Bytes row(600, kUntouched);
    EXPECT_EQ(tsa_stream_row_flags(&stream, row.data(), 4, 0), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_stream_row_flags(&stream, nullptr, 0, 0), TSA_E_ARGUMENT);
    EXPECT_EQ(tsa_stream_row_flags(nullptr, row.data(), 0, 0), TSA_E_ARGUMENT);
    EXPECT_EQ(row, Bytes(600, kUntouched));
    // Nothing was taken: the first row is still the next.
    ASSERT_EQ(tsa_stream_row_flags(&stream, row.data(), TSA_BLIT_BIG_ENDIAN, 0), 1);
    EXPECT_EQ(row[0], words[0] >> 8);
}

// ------------------------------------------------------------------ blit --

// The plain loop: every opaque pixel whose place lies on the framebuffer.
void ReferenceBlit(const Words& words, uint32_t width, Bytes& fb, uint32_t fbWidth, uint32_t fbHeight,
                   size_t stride, int32_t x, int32_t y, bool bigEndian) {
    const uint32_t height = width == 0 ? 0 : static_cast<uint32_t>(words.size() / width);
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t col = 0; col < width; ++col) {
            const int64_t fx = int64_t{x} + col, fy = int64_t{y} + row;
            const uint16_t word = words[size_t{row} * width + col];
            if (fx < 0 || fy < 0 || fx >= fbWidth || fy >= fbHeight || word == kT) continue;
            uint8_t* at = fb.data() + static_cast<size_t>(fy) * stride + 2 * static_cast<size_t>(fx);
            const uint8_t high = static_cast<uint8_t>(word >> 8), low = static_cast<uint8_t>(word);
            if (bigEndian) {
                at[0] = high, at[1] = low;
            } else {
                std::memcpy(at, &word, 2);
            }
        }
    }
}

TEST(TsaBlit, AgreesWithAPlainLoopAtEveryEdge) {
    struct Sprite {
        uint32_t width, height;
    };
    const Sprite sprites[] = {{1, 1}, {5, 3}, {300, 2}, {3, 260}, {33, 17}};
    constexpr int32_t kFbWidth = 40, kFbHeight = 30;
    constexpr size_t kStride = 2 * kFbWidth + 6;  // the padding must stay as it is
    uint32_t seed = 7;
    int blits = 0;
    for (const Sprite& sprite : sprites) {
        const Words words = Pattern(size_t{sprite.width} * sprite.height, ++seed);
        const auto w = static_cast<int32_t>(sprite.width), h = static_cast<int32_t>(sprite.height);
        const int32_t xs[] = {INT32_MIN, -w - 1, -w, -w + 1, -1, 0, 1, 20, kFbWidth - w, kFbWidth - 1, kFbWidth, INT32_MAX};
        const int32_t ys[] = {INT32_MIN, -h, -h + 1, -1, 0, 3, kFbHeight - h, kFbHeight - 1, kFbHeight, INT32_MAX};
        for (const PacketForm form : {PacketForm::Raw, PacketForm::Compressed}) {
            const Bytes packet = Packet(form, sprite.width, sprite.height, words);
            for (int32_t x : xs) {
                for (int32_t y : ys) {
                    for (const bool bigEndian : {false, true}) {
                        SCOPED_TRACE(std::to_string(sprite.width) + "x" + std::to_string(sprite.height) + " at " +
                                     std::to_string(x) + ", " + std::to_string(y) + (bigEndian ? " big-endian" : ""));
                        Bytes expected(kStride * kFbHeight, kUntouched);
                        ReferenceBlit(words, sprite.width, expected, kFbWidth, kFbHeight, kStride, x, y, bigEndian);
                        Bytes fb(kStride * kFbHeight, kUntouched);
                        ASSERT_EQ(tsa_blit(packet.data(), packet.size(), sprite.width, fb.data(), kFbWidth, kFbHeight,
                                           kStride, x, y, bigEndian ? TSA_BLIT_BIG_ENDIAN : 0),
                                  0);
                        ASSERT_EQ(fb, expected);
                        ++blits;
                    }
                }
            }
        }
    }
    EXPECT_EQ(blits, 5 * 2 * 12 * 10 * 2);
}

TEST(TsaBlit, RefusesWhatItCannotDraw) {
    const Bytes sprite = Packet(PacketForm::Compressed, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes ambiguous = Packet(PacketForm::Raw, 257, 1, Words(257, 9));
    Bytes fb(8 * 8 * 2, kUntouched);
    struct Case {
        const char* name;
        const Bytes& packet;
        uint32_t width;
        uint8_t* fb;
        size_t stride;
        int32_t x;
        unsigned flags;
        int code;
    };
    const Case cases[] = {
        {"a stride shorter than a row", sprite, 4, fb.data(), 15, 0, 0, TSA_E_ARGUMENT},
        {"an unknown flag", sprite, 4, fb.data(), 16, 0, 2, TSA_E_ARGUMENT},
        {"no framebuffer under the sprite", sprite, 4, nullptr, 16, 0, 0, TSA_E_ARGUMENT},
        {"no framebuffer, nothing to draw", sprite, 4, nullptr, 16, 8, 0, 0},
        {"a width the packet cannot have", sprite, 3, fb.data(), 16, 0, 0, TSA_E_WIDTH},
        {"its own width, when it has two", ambiguous, 0, fb.data(), 16, 0, 0, TSA_E_AMBIGUOUS},
        {"its own width", sprite, 0, fb.data(), 16, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tsa_blit(c.packet.data(), c.packet.size(), c.width, c.fb, 8, 8, c.stride, c.x, 0, c.flags), c.code);
        EXPECT_EQ(fb, Bytes(fb.size(), kUntouched));
    }
    EXPECT_STREQ(tsa_strerror(TSA_E_WIDTH), "the packet cannot have the width given");
    EXPECT_STREQ(tsa_strerror(0), "no error");
    EXPECT_STREQ(tsa_strerror(-1000), "unknown error");
}

// -------------------------------------------------------- device example --

// The example draws, back to front, onto 64 x 48 of dark grey: coin at
// (-10, -6) and (44, 30), hero at (12, 4) and (56, 30). Its framebuffer is
// checked against the same scene drawn from the BMPs with a plain loop.
TEST(TsaDeviceExample, FramebufferHoldsTheSceneClipped) {
    constexpr uint32_t kWidth = 64, kHeight = 48;
    constexpr uint16_t kBackground = 0x2945;
    struct Placement {
        const char* image;
        int32_t x, y;
    };
    const Placement scene[] = {{"coin.bmp", -10, -6}, {"coin.bmp", 44, 30}, {"hero.bmp", 12, 4}, {"hero.bmp", 56, 30}};
    Words expected(size_t{kWidth} * kHeight, kBackground);
    for (const Placement& p : scene) {
        const std::unique_ptr<ImageReader> image = LoadImageFile(std::string(PIXBAKE_EXAMPLES) + "/" + p.image);
        Words words(static_cast<size_t>(image->Width()) * image->Height());
        MakePixelWords(*image, words.data());
        for (int row = 0; row < image->Height(); ++row) {
            for (int col = 0; col < image->Width(); ++col) {
                const int fx = p.x + col, fy = p.y + row;
                const uint16_t word = words[static_cast<size_t>(row) * image->Width() + col];
                if (fx >= 0 && fy >= 0 && fx < int{kWidth} && fy < int{kHeight} && word != kT)
                    expected[static_cast<size_t>(fy) * kWidth + fx] = word;
            }
        }
    }
    std::string ppm = "P6\n64 48\n255\n";
    const size_t header = ppm.size();
    for (uint16_t word : expected) {
        const uint32_t colour = ToColour(word);
        ppm += {static_cast<char>(colour), static_cast<char>(colour >> 8), static_cast<char>(colour >> 16)};
    }

    const fs::path folder = fs::temp_directory_path() / ("tsa-device-" + std::to_string(getpid()));
    fs::create_directories(folder);
    testrun::Launch launch;
    launch.argv = {TSA_DEVICE_EXAMPLE_BINARY, "frame.ppm"};
    launch.folder = folder;
    const testrun::RunResult run = testrun::RunProgram(launch);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    const std::string frame = testrun::ReadFile(folder / "frame.ppm");
    fs::remove_all(folder);
    ASSERT_EQ(frame.size(), ppm.size());
    EXPECT_EQ(frame.substr(0, header), ppm.substr(0, header));
    for (size_t i = header; i < ppm.size(); i += 3) {
        const size_t pixel = (i - header) / 3;
        ASSERT_EQ(frame.substr(i, 3), ppm.substr(i, 3)) << "x " << pixel % kWidth << ", y " << pixel / kWidth;
    }
}

}  // namespace
