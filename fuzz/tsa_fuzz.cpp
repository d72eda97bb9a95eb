// Any bytes through tsa.h, the device's packet reader, and pixbake's C++
// reader that wraps it: every entry point agrees on whether the bytes are a
// packet and on what is wrong with them (the TSA_E_ code), on its size and on
// every pixel word; a packet made from words decodes to them; the streamed
// rows are the decoded words; a blit anywhere on a framebuffer of any size
// matches a plain loop, with nothing written outside the framebuffer or
// between its rows; and a malformed packet leaves every buffer as it was.
// A sprite parsed once gives the same results by every use as the calls
// that take the packet, and streams the rows for a display (byte order and
// background) as the decoded words say.
//
// The first 8 bytes steer the harness, the rest is the packet:
//   byte 0   bit 0: make a well-formed packet from the rest, taken as words,
//                   with pixbake's encoder (so that drawing is reached for
//                   packets of every shape); bit 1: then set one byte of it
//            bit 2: made raw rather than compressed
//            bit 3: big-endian framebuffer words
//            bit 4: blit and stream at width 0 (the packet's own)
//            bit 5: place the packet up to 2^31 pixels away
//            bit 6: the packet at an odd address
//            bit 7: one word less room than the pixels take for tsa_decode
//   byte 1   a made packet's width, 1 to 256
//   byte 2-3 the framebuffer's width and height, 0 to 255
//   byte 4-5 the packet's x and y, signed; a streamed row's background
//   byte 6   bytes of padding after each framebuffer row (0 to 7); the byte set
//   byte 7   where the byte is set, as a fraction of the packet
#include "tsa.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet/inspect.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUntouched = 0xA5;

void Check(bool condition) {
    if (!condition) std::abort();
}

// The code of the EInvalidPacket that ReadPacket throws, or 0 when it reads
// the bytes into `packet`.
int ReadPacketCode(const uint8_t* bytes, size_t size, DecodedPacket& packet) {
    try {
        packet = ReadPacket(bytes, size);
    } catch (const EInvalidPacket& error) {
        return error.Code();
    }
    return 0;
}

// A packet of the bytes taken as words, `width` to a row; `words` gets them.
Bytes MakePacket(const uint8_t* data, size_t size, bool raw, uint32_t width, std::vector<uint16_t>& words) {
    words.assign(size / 2 / width * width, 0);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 2);
    ByteBuffer packet;
    const uint32_t height = static_cast<uint32_t>(words.size() / width);
    WritePacketHeader(packet, raw ? PacketForm::Raw : PacketForm::Compressed, 1, width, height);
    if (raw) {
        for (uint16_t word : words) packet.Write(&word, 2);  // little-endian, as the fuzzers run
    } else {
        Bytes tokens(words.size() * 4);
        packet.Write(tokens.data(), EncodeRuns(words.data(), words.size(), tokens.data()));
    }
    return Bytes(packet.Memory(), packet.Memory() + packet.Size());
}

struct Framebuffer {
    uint32_t width, height;
    size_t stride;
    Bytes bytes;
};

// The plain loop: every opaque pixel whose place lies on the framebuffer.
void ReferenceBlit(const std::vector<uint16_t>& words, uint64_t width, Framebuffer& fb, int32_t x, int32_t y,
                   bool bigEndian) {
    const uint64_t height = width == 0 ? 0 : words.size() / width;
    for (uint64_t row = 0; row < height; ++row) {
        for (uint64_t col = 0; col < width; ++col) {
            const int64_t fx = x + static_cast<int64_t>(col), fy = y + static_cast<int64_t>(row);
            const uint16_t word = words[row * width + col];
            if (fx < 0 || fy < 0 || fx >= fb.width || fy >= fb.height || word == TSA_TRANSPARENT) continue;
            uint8_t* at = fb.bytes.data() + static_cast<size_t>(fy) * fb.stride + 2 * static_cast<size_t>(fx);
            if (bigEndian) {
                at[0] = static_cast<uint8_t>(word >> 8);
                at[1] = static_cast<uint8_t>(word);
            } else {
                std::memcpy(at, &word, 2);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t flags = data[0];
    std::vector<uint16_t> made;
    Bytes packet =
        flags & 1 ? MakePacket(data + 8, size - 8, flags & 4, data[1] + 1u, made) : Bytes(data + 8, data + size);
    const bool madeWhole = (flags & 3) == 1 && !made.empty();  // no rows: a header with no size
    if ((flags & 3) == 3 && !packet.empty()) packet[data[7] * packet.size() / 256] = data[6];
    // At an odd address when asked: tsa.h reads bytes, never wider words.
    Bytes held(packet.size() + 1);
    uint8_t* const bytes = held.data() + (flags & 64 ? 1 : 0);
    if (!packet.empty()) std::memcpy(bytes, packet.data(), packet.size());
    const size_t length = packet.size();

    const bool bigEndian = flags & 8;
    const int32_t scale = flags & 32 ? 1 << 24 : 1;
    const int32_t x = static_cast<int8_t>(data[4]) * scale, y = static_cast<int8_t>(data[5]) * scale;
    Framebuffer fb{data[2], data[3], 2u * data[2] + (data[6] & 7), {}};
    fb.bytes.assign(fb.stride * fb.height, kUntouched);
    const unsigned blitFlags = bigEndian ? TSA_BLIT_BIG_ENDIAN : 0;

    DecodedPacket decoded;
    const int verdict = ReadPacketCode(bytes, length, decoded);
    Check(!madeWhole || (verdict == 0 && decoded.words == made));
    tsa_info info;
    Check(tsa_parse(bytes, length, &info) == verdict);
    if (verdict != 0) {
        std::vector<uint16_t> words(16, kUntouched);
        Check(tsa_decode(bytes, length, words.data(), words.size()) == verdict);
        tsa_stream stream;
        Check(tsa_stream_begin(&stream, bytes, length, 0) == verdict);
        Check(tsa_stream_row(&stream, words.data()) == verdict);
        Check(words == std::vector<uint16_t>(16, kUntouched));
        Check(tsa_blit(bytes, length, data[1], fb.bytes.data(), fb.width, fb.height, fb.stride, x, y, blitFlags) ==
              verdict);
        tsa_sprite sprite;
        Check(tsa_sprite_parse(&sprite, bytes, length, data[1]) == verdict);
        Check(tsa_sprite_decode(&sprite, words.data(), words.size()) == verdict);
        Check(tsa_sprite_stream(&stream, &sprite) == verdict);
        Check(tsa_stream_row_flags(&stream, words.data(), TSA_STREAM_BACKGROUND, 0) == verdict);
        Check(tsa_sprite_blit(&sprite, fb.bytes.data(), fb.width, fb.height, fb.stride, x, y, blitFlags) == verdict);
        Check(words == std::vector<uint16_t>(16, kUntouched));
        Check(fb.bytes == Bytes(fb.bytes.size(), kUntouched));
        return 0;
    }

    const uint64_t pixels = decoded.words.size();
    Check(info.number == decoded.number && info.pixels == pixels && (info.compressed != 0) ==
          (decoded.form == PacketForm::Compressed));
    Check(info.width_byte == decoded.widthByte && info.height_byte == decoded.heightByte);
    const std::vector<PacketSize> sizes = SizeCandidates(decoded.widthByte, decoded.heightByte, pixels);
    uint32_t width = 0, height = 0;
    Check(tsa_size(&info, &width, &height) == (sizes.size() == 1 ? 0 : TSA_AMBIGUOUS));
    Check(width == sizes.front().width && height == sizes.front().height);

    // Decode into exactly the room asked for, with a guard word behind it.
    const size_t capacity = flags & 128 && pixels > 0 ? pixels - 1 : pixels;
    std::vector<uint16_t> words(pixels + 1, kUntouched);
    const long decodedCount = tsa_decode(bytes, length, words.data(), capacity);
    if (capacity < pixels) {
        Check(decodedCount == TSA_E_CAPACITY && words == std::vector<uint16_t>(pixels + 1, kUntouched));
    } else {
        Check(decodedCount == static_cast<long>(pixels) && words.back() == kUntouched);
        Check(std::equal(decoded.words.begin(), decoded.words.end(), words.begin()));
    }

    // The rows, at the packet's own width or the narrowest size's.
    const uint32_t asked = flags & 16 ? 0 : width;
    tsa_stream stream;
    const int begun = tsa_stream_begin(&stream, bytes, length, asked);
    Check(begun == (asked == 0 && sizes.size() > 1 ? TSA_E_AMBIGUOUS : 0));
    if (begun == 0) {
        std::vector<uint16_t> row(width + 1, kUntouched);
        for (uint32_t r = 0; r < height; ++r) {
            Check(tsa_stream_row(&stream, row.data()) == 1 && row.back() == kUntouched);
            Check(std::equal(row.begin(), row.end() - 1, decoded.words.begin() + size_t{r} * width));
        }
        Check(tsa_stream_row(&stream, row.data()) == 0);
    }

    Framebuffer expected = fb, spriteFb = fb;
    const int blitted = tsa_blit(bytes, length, asked, fb.bytes.data(), fb.width, fb.height, fb.stride, x, y, blitFlags);
    Check(blitted == begun);
    if (blitted == 0) ReferenceBlit(decoded.words, width, expected, x, y, bigEndian);
    Check(fb.bytes == expected.bytes);

    // The same through a sprite parsed once: decoded, streamed for a display
    // (the background from the place bytes) and blitted.
    tsa_sprite sprite;
    Check(tsa_sprite_parse(&sprite, bytes, length, asked) == begun);
    Check(tsa_sprite_blit(&sprite, spriteFb.bytes.data(), fb.width, fb.height, fb.stride, x, y, blitFlags) == begun);
    Check(spriteFb.bytes == expected.bytes);
    if (begun != 0) return 0;
    std::vector<uint16_t> again(pixels + 1, kUntouched);
    Check(tsa_sprite_decode(&sprite, again.data(), capacity) == decodedCount && again == words);
    const uint16_t background = static_cast<uint16_t>(data[4] | data[5] << 8);
    Check(tsa_sprite_stream(&stream, &sprite) == 0 && stream.width == width && stream.rows == height);
    Bytes row(2 * size_t{width} + 2, kUntouched);
    for (uint32_t r = 0; r < height; ++r) {
        Check(tsa_stream_row_flags(&stream, row.data() + 1, blitFlags | TSA_STREAM_BACKGROUND, background) == 1);
        Check(row.front() == kUntouched && row.back() == kUntouched);
        for (uint32_t c = 0; c < width; ++c) {
            uint16_t word = decoded.words[size_t{r} * width + c];
            if (word == TSA_TRANSPARENT) word = background;
            const uint8_t* at = row.data() + 1 + 2 * size_t{c};
            uint16_t got;
            if (bigEndian) {
                got = static_cast<uint16_t>(at[0] << 8 | at[1]);
            } else {
                std::memcpy(&got, at, 2);
            }
            Check(got == word);
        }
    }
    Check(tsa_stream_row_flags(&stream, row.data(), 0, 0) == 0);
    return 0;
}
