// The Tsa packet: writing the header, the run-length encoder, and reading a
// whole packet back. Free functions over buffers the caller owns; the format
// is described in tsa(5) (man/tsa.5). Reading is tsa.h's, the device's
// reader, so that the format is read in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "tsa.h"

enum class PacketForm { Raw, Compressed };

inline constexpr size_t kRawHeaderSize = 24;
inline constexpr size_t kCompressedHeaderSize = 32;

// Writes the header of the given form into `header` and returns its length:
// 32 bytes for Compressed, 24 for Raw. Width and height are the full values;
// only their low bytes are stored.
size_t WritePacketHeader(uint8_t (&header)[kCompressedHeaderSize], PacketForm form, int32_t number,
                         uint32_t width, uint32_t height);
// The same appended to a packet being put together in a buffer.
void WritePacketHeader(ByteBuffer& packet, PacketForm form, int32_t number, uint32_t width,
                       uint32_t height);

// Writes the token stream of the n words to out, which must hold 4 * n
// bytes, and returns its length in bytes (never more than 4 * n).
size_t EncodeRuns(const uint16_t* words, size_t n, uint8_t* out);

// The length EncodeRuns would return, without writing anything.
size_t MeasureRuns(const uint16_t* words, size_t n);

// The same token stream, from words handed over in slices of any size (a
// row at a time, say): Finish() returns the length of the stream that
// EncodeRuns would have written for all the words together. At most 127
// words are held back between slices.
//
// The words of a slice may be made straight into the encoder's own buffer:
// fill Space(n) with n words, then call Encode(n). Append() does both.
//
// The tokens go to `out` onward. A caller that takes them away as they come
// (into a file, say) needs `out` to hold only MostBytes(n) more than Length()
// before each Encode(n), and MostBytes(0) before Finish(); Restart() then
// makes the next token go to `out` again.
class RunEncoder {
public:
    explicit RunEncoder(uint8_t* out) : start_(out), out_(out) {}
    uint16_t* Space(size_t n);
    void Encode(size_t n);
    void Append(const uint16_t* words, size_t n);
    size_t Finish();

    // The bytes of tokens at `out`: made since the start or the last Restart().
    size_t Length() const { return static_cast<size_t>(out_ - start_); }
    void Restart() { out_ = start_; }
    // The most bytes Encode(n) can add (Finish(): n = 0). No token takes more
    // than 3 bytes a word: a literal of c words is 1 + 2c bytes, a run 3.
    size_t MostBytes(size_t n) const { return 3 * (held_ + n); }

private:
    uint8_t* start_;
    uint8_t* out_;
    std::vector<uint16_t> buffer_;  // the held-back words, then room for a slice
    size_t held_ = 0;
};

// ------------------------------------------------------------- reading --

// A packet that is not well formed: the message says what is wrong, Code()
// which of tsa.h's TSA_E_... codes that is.
class EInvalidPacket : public Exception {
public:
    EInvalidPacket(int code, const std::string& message) : Exception(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// The message of a packet with more pixels than kMaxPixels.
inline const std::string kTooManyPixels =
    "decodes to more than " + std::to_string(kMaxPixels) + " pixels, more than any image pixbake converts";

struct DecodedPacket {
    int32_t number = 0;
    uint8_t widthByte = 0;   // width mod 256
    uint8_t heightByte = 0;  // height mod 256
    PacketForm form = PacketForm::Raw;
    std::vector<uint16_t> words;  // every pixel, row-major from the top row
};

// The form of the packet whose file starts with these bytes (its first 24,
// or all it has when it is shorter). Throws EInvalidPacket, as ReadPacket
// does, when they are no packet's header (TSA_E_NOT_PACKET, TSA_E_FORM).
PacketForm ReadPacketForm(const uint8_t* bytes, size_t size);

// The longest file a packet of the form can be: kMaxPixels pixels, at 2 bytes
// each raw, and compressed at 3, the densest the tokens allow (one pixel a
// token). A longer file holds more pixels than any image.
constexpr uint64_t LongestPacket(PacketForm form) {
    return form == PacketForm::Raw ? kRawHeaderSize + 2 * kMaxPixels : kCompressedHeaderSize + 3 * kMaxPixels;
}

// Reads a whole packet file's bytes. Throws EInvalidPacket with tsa_parse's
// code when the packet is malformed: no size fitting its pixel count
// (TSA_E_NO_SIZE) included.
DecodedPacket ReadPacket(const uint8_t* bytes, size_t size);
