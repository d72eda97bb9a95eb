// The token stream and the packet header, byte for byte.
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/expect_error.h"

namespace {

constexpr uint16_t X = 0xF800, Y = 0x07E0, Z = 0x001F;

// Upper-case hex, one space between bytes and none at the ends, so {0x01, 0xF8} gives "01 F8" and
// no bytes give "".
std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Four bytes per word is the room the worst case needs (see WorstCaseSize), and the length
// EncodeRuns reports must stay within it.
std::string Encode(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t n = EncodeRuns(words.data(), words.size(), out.data());
    EXPECT_LE(n, out.size());
    return Hex(out.data(), n);
}

std::vector<uint16_t> Repeat(uint16_t word, size_t n) { return std::vector<uint16_t>(n, word); }

// `a` is taken by value, so the caller's vector is left as it was and the copy is returned with
// `b` appended.
std::vector<uint16_t> Join(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> JoinBytes(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n words with no two neighbours equal.
std::vector<uint16_t> Alternating(size_t n) {
    // Word i is i, so neighbours always differ for the sizes used here, and the encoder finds no
    // run of two.
    std::vector<uint16_t> words(n);
    for (size_t i = 0; i < n; ++i) words[i] = static_cast<uint16_t>(i);
    return words;
}

// Joins copies of a token with single spaces, e.g. ("7E 00 F8", 2) gives "7E 00 F8 7E 00 F8",
// matching Hex's layout.
std::string RepeatHex(const std::string& token, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? " " : "") + token;
    return text;
}

struct TokenCase {
    const char* name;
    std::vector<uint16_t> words;
    std::string expected;
};

TEST(EncodeRuns, TokenStreams) {
    // From these cases, count bytes 0x01 to 0x7E start a run of that many copies of one word, and
    // 0xFF down to 0x82 (256 - n) start a literal of n words. Runs split at 126, so 127X gives 7E
    // then 01. A single word before a different one joins a literal, as in 127X then YY, while the
    // last word in the stream is written as a run of 1, as in XYZ: FE X Y, 01 Z.
    const std::vector<TokenCase> cases = {
        {"empty", {}, ""},
        {"X", {X}, "01 00 F8"},
        {"XX", {X, X}, "02 00 F8"},
        {"XXX", {X, X, X}, "03 00 F8"},
        {"XY", {X, Y}, "FF 00 F8 01 E0 07"},
        {"XYZ", {X, Y, Z}, "FE 00 F8 E0 07 01 1F 00"},
        {"XXY", {X, X, Y}, "02 00 F8 01 E0 07"},
        {"XYY", {X, Y, Y}, "FF 00 F8 02 E0 07"},
        {"XXYY", {X, X, Y, Y}, "02 00 F8 02 E0 07"},
        {"XYXYXY", {X, Y, X, Y, X, Y}, "FB 00 F8 E0 07 00 F8 E0 07 00 F8 01 E0 07"},
        {"XYZZZ", {X, Y, Z, Z, Z}, "FE 00 F8 E0 07 03 1F 00"},
        {"ZZZXY", {Z, Z, Z, X, Y}, "03 1F 00 FF 00 F8 01 E0 07"},
        {"126X", Repeat(X, 126), "7E 00 F8"},
        {"127X", Repeat(X, 127), "7E 00 F8 01 00 F8"},
        {"128X", Repeat(X, 128), "7E 00 F8 02 00 F8"},
        {"252X", Repeat(X, 252), "7E 00 F8 7E 00 F8"},
        {"253X", Repeat(X, 253), "7E 00 F8 7E 00 F8 01 00 F8"},
        {"127X then YY", Join(Repeat(X, 127), {Y, Y}), "7E 00 F8 FF 00 F8 02 E0 07"},
        {"600X", Repeat(X, 600), RepeatHex("7E 00 F8", 4) + " 60 00 F8"},
    };
    for (const auto& c : cases) {
        // Each byte takes three characters of hex text less the missing last space, so "01 00 F8"
        // (8 characters) is (8 + 1) / 3 = 3 bytes, and "" is 0.
        EXPECT_EQ(Encode(c.words), c.expected) << c.name;
        // Measuring counts the same bytes without writing them.
        EXPECT_EQ(MeasureRuns(c.words.data(), c.words.size()), (c.expected.size() + 1) / 3) << c.name;
    }
}

// Literals: the count byte and length at the run limit; the words themselves
// are copied unchanged, low byte first.
TEST(EncodeRuns, LiteralsAtTheRunLimit) {
    struct Case {
        size_t words;
        size_t bytes;
        std::vector<uint8_t> countBytes;  // at the token starts, in order
    };
    const std::vector<Case> cases = {
        {126, 254, {0x83, 0x01}},
        {127, 256, {0x82, 0x01}},
        {128, 259, {0x82, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> words = Alternating(c.words);
        std::vector<uint8_t> out(words.size() * 4);
        ASSERT_EQ(EncodeRuns(words.data(), words.size(), out.data()), c.bytes) << c.words;
        size_t at = 0, word = 0;
        for (uint8_t count : c.countBytes) {
            ASSERT_EQ(out[at], count) << c.words << " words, token at " << at;
            // With alternating words every run token here has count 1, so one word follows it.
            size_t n = count >= 0x82 ? 256 - count : 1;
            for (size_t j = 0; j < n; ++j, ++word) {
                // Rebuilds each word from its two bytes, low byte first.
                EXPECT_EQ(out[at + 1 + 2 * j] | out[at + 2 + 2 * j] << 8, words[word]);
            }
            at += 1 + 2 * n;
        }
        EXPECT_EQ(at, c.bytes);
    }
}

// The worst case stays within the 4 bytes per word the caller provides and
// matches 2N + 1 + ceil((N - 1) / 126).
TEST(EncodeRuns, WorstCaseSize) {
    for (size_t n : {1u, 2u, 125u, 126u, 127u, 253u, 1000u}) {
        std::vector<uint16_t> words = Alternating(n);
        std::vector<uint8_t> out(n * 4);
        // (n - 1 + 125) / 126 is the ceiling in whole numbers. For n = 128 that gives 256 + 1 + 2
        // = 259, the same as in LiteralsAtTheRunLimit, and for n = 1 it gives 3, a lone run token.
        EXPECT_EQ(EncodeRuns(words.data(), n, out.data()), 2 * n + 1 + (n - 1 + 125) / 126) << n;
        EXPECT_EQ(MeasureRuns(words.data(), n), 2 * n + 1 + (n - 1 + 125) / 126) << n;
    }
}

std::string Header(PacketForm form, int32_t number, uint32_t width, uint32_t height) {
    ByteBuffer packet;
    WritePacketHeader(packet, form, number, width, height);
    return Hex(packet.Memory(), packet.Size());
}

TEST(WritePacketHeader, BothForms) {
    // The sixteen bytes are the ASCII text "TileSheetArchive" used at the top of
    // RefusesMalformedPackets.
    const std::string magic = "54 69 6C 65 53 68 65 65 74 41 72 63 68 69 76 65";
    // After the magic come the number (four bytes, low first), a width byte, a height byte and the
    // form byte: 0x08 for raw, which ends with one zero byte, and 0x88 for compressed, which has
    // nine zero bytes after it.
    EXPECT_EQ(Header(PacketForm::Compressed, 1, 6, 1),
              magic + " 01 00 00 00 06 01 88 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Header(PacketForm::Raw, -1, 1, 1), magic + " FF FF FF FF 01 01 08 00");
    // Only the low bytes of the size are kept.
    EXPECT_EQ(Header(PacketForm::Compressed, 7, 300, 2),
              magic + " 07 00 00 00 2C 02 88 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Header(PacketForm::Raw, INT32_MIN, 300, 256), magic + " 00 00 00 80 2C 00 08 00");
    EXPECT_EQ(Header(PacketForm::Raw, 0x12345678, 0, 0), magic + " 78 56 34 12 00 00 08 00");
}

// Encoding then reading gives back the words, whatever their pattern.
TEST(ReadPacket, RoundTripsBothForms) {
    std::vector<std::vector<uint16_t>> samples = {{}, {X}, Alternating(300),
                                                  Join(Repeat(X, 400), Alternating(130))};
    uint32_t state = 1;
    std::vector<uint16_t> mixed(5000);
    for (auto& w : mixed) {
        state = state * 1103515245 + 12345;
        // Only three values, so equal neighbours are common and runs mix with literals.
        w = static_cast<uint16_t>((state >> 16) % 3);  // short runs and literals
    }
    samples.push_back(mixed);
    for (const auto& words : samples) {
        for (PacketForm form : {PacketForm::Raw, PacketForm::Compressed}) {
            ByteBuffer packet;
            const auto width = static_cast<uint32_t>(words.size());
            // Width times height equals the word count, 0 by 0 when there are no words, so the
            // sizes the header gives match the decoded body.
            WritePacketHeader(packet, form, -5, width, width == 0 ? 0 : 1);
            if (form == PacketForm::Raw) {
                for (uint16_t w : words) packet.Write(&w, 2);  // little-endian host
            } else {
                std::vector<uint8_t> tokens(words.size() * 4);
                packet.Write(tokens.data(), EncodeRuns(words.data(), words.size(), tokens.data()));
            }
            DecodedPacket read = ReadPacket(packet.Memory(), packet.Size());
            EXPECT_EQ(read.form, form);
            EXPECT_EQ(read.number, -5);
            EXPECT_EQ(read.words, words) << words.size() << " words";
        }
    }
}

// Words handed over in slices of any size give the stream of all of them,
// also when the tokens are taken away after each slice and the next ones
// made at the start of the buffer again: MostBytes() is room enough, the
// lone last word (3 bytes) included.
TEST(RunEncoder, SlicesGiveTheSameStream) {
    std::vector<uint16_t> words = Join(Repeat(X, 300), Alternating(400));
    words = Join(words, Repeat(Y, 127));
    words = Join(words, Alternating(127));
    words.push_back(Z);
    std::vector<uint8_t> whole(words.size() * 4);
    const size_t length = EncodeRuns(words.data(), words.size(), whole.data());
    whole.resize(length);
    // Slice sizes straddle the 126-word token limit, and 5000 covers the whole input in one call.
    for (size_t slice : {1u, 2u, 7u, 126u, 127u, 128u, 129u, 500u, 5000u}) {
        std::vector<uint8_t> out(words.size() * 4);
        RunEncoder encoder(out.data());
        for (size_t at = 0; at < words.size(); at += slice)
            encoder.Append(words.data() + at, std::min(slice, words.size() - at));
        out.resize(encoder.Finish());
        EXPECT_EQ(out, whole) << "slices of " << slice;

        // The window holds three bytes for each of 127 + slice words, and the ASSERT below checks
        // that every promise fits in it.
        std::vector<uint8_t> window(3 * (127 + slice)), taken;
        RunEncoder restarted(window.data());
        auto take = [&](size_t promised) {
            EXPECT_LE(restarted.Length(), promised) << "slices of " << slice;
            taken.insert(taken.end(), window.begin(), window.begin() + static_cast<long>(restarted.Length()));
            restarted.Restart();
        };
        for (size_t at = 0; at < words.size(); at += slice) {
            const size_t n = std::min(slice, words.size() - at);
            // MostBytes(n) bounds what Length() may reach after appending n more words. take
            // checks that bound and then starts the buffer over.
            const size_t promised = restarted.MostBytes(n);
            ASSERT_LE(promised, window.size());
            restarted.Append(words.data() + at, n);
            take(promised);
        }
        // Finish can still write tokens after the last Append, so the room it needs is asked for
        // with no words.
        const size_t promised = restarted.MostBytes(0);
        const size_t finished = restarted.Finish();
        // After a Restart, Finish returns only the bytes written since then.
        EXPECT_EQ(finished, restarted.Length());
        take(promised);
        EXPECT_EQ(taken, whole) << "slices of " << slice << ", taken away";
    }
}

TEST(ReadPacket, RefusesMalformedPackets) {
    const std::string magic = "TileSheetArchive";
    auto packet = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> bytes(magic.begin(), magic.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // A compressed header with number 0, width byte 2 and height byte 1. With the magic it ends at
    // offset 32, where the tokens start.
    const std::vector<uint8_t> compressed = {0, 0, 0, 0, 2, 1, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Run tokens claiming more pixels than any image pixbake converts.
    std::vector<uint8_t> huge = packet(compressed);
    // The loop stops only once the pixel count is past kMaxPixels, so the runs of 126 decode to
    // more pixels than the limit.
    for (uint64_t pixels = 0; pixels <= kMaxPixels; pixels += 126) huge.insert(huge.end(), {0x7E, 0, 0});
    struct Case {
        std::vector<uint8_t> bytes;
        int code;
        std::string message;
    };
    std::vector<Case> cases = {
        {{'T', 'i', 'l', 'e'}, TSA_E_NOT_PACKET, "not a Tsa packet (no TileSheetArchive header)"},
        {packet({0, 0, 0, 0, 1, 1, 0x48, 0}), TSA_E_FORM, "unknown form flag 0x48"},
        {packet({0, 0, 0, 0, 1, 1, 0x08, 0, 0x00}), TSA_E_ODD_RAW, "raw body has an odd number of bytes"},
        {packet({0, 0, 0, 0, 1, 1, 0x88, 0, 0, 0}), TSA_E_HEADER, "compressed header is cut short"},
        {JoinBytes(packet(compressed), {0x02, 0x00}), TSA_E_PAST_END, "token at offset 32 runs past the end"},
        {JoinBytes(packet(compressed), {0x02, 0x00, 0xF8, 0xFE, 1, 2, 3}), TSA_E_PAST_END,
         "token at offset 35 runs past the end"},
        {huge, TSA_E_TOO_MANY_PIXELS,
         "decodes to more than 268435456 pixels, more than any image pixbake converts"},
        {JoinBytes(packet(compressed), {0x03, 0x00, 0x00}), TSA_E_NO_SIZE,
         "decodes to 3 pixels, which no size with width byte 2 and height byte 1 gives"},
    };
    // After a valid run of 2 at offset 32, these bytes at 35 are neither a run count (0x01 to
    // 0x7E) nor a literal count (0x82 to 0xFF). Two bytes follow each so the token would be whole.
    for (const char* count : {"00", "7F", "80", "81"}) {
        const auto byte = static_cast<uint8_t>(std::stoi(count, nullptr, 16));
        cases.push_back({JoinBytes(packet(compressed), {0x02, 0, 0, byte, 0, 0}), TSA_E_COUNT,
                         std::string("byte 0x") + count + " at offset 35 is not a count byte"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorOf([&] { ReadPacket(c.bytes.data(), c.bytes.size()); }), "EInvalidPacket: " + c.message);
        // If nothing is thrown, the check against the error code is skipped, so only the ErrorOf
        // check above tests that case.
        try {
            ReadPacket(c.bytes.data(), c.bytes.size());
        } catch (const EInvalidPacket& error) {
            EXPECT_EQ(error.Code(), c.code);
        }
        // Only these two faults show in the first bytes, so ReadPacketForm must report them with
        // the same text.
        if (c.code == TSA_E_NOT_PACKET || c.code == TSA_E_FORM) {
            EXPECT_EQ(ErrorOf([&] { ReadPacketForm(c.bytes.data(), c.bytes.size()); }), "EInvalidPacket: " + c.message);
        }
    }
}

// The form from the first bytes alone, a compressed header cut short included.
TEST(ReadPacketForm, FromTheHeaderAlone) {
    for (PacketForm form : {PacketForm::Raw, PacketForm::Compressed}) {
        ByteBuffer header;
        WritePacketHeader(header, form, 1, 300, 300);
        // For the compressed form, kRawHeaderSize bytes are a header cut short, yet the form byte
        // is already among them.
        EXPECT_EQ(ReadPacketForm(header.Memory(), kRawHeaderSize), form);
    }
}

}  // namespace
