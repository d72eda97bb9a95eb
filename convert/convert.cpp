// The conversion of one image: make the pixel words, encode, choose the
// smaller form, write it.
//
// The pixel words are made a piece of a row at a time and handed straight to
// the encoder, so no array of all the words exists: a picture with runs in it
// costs little more than its file. When the raw form turns out smaller, its
// words are made again, row by row, as they are written. Nothing of this
// shows outside: the bytes written, the errors and their order are those of
// building both forms in full before the output file is touched.
#include "convert/convert.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "image/image.h"
#include "packet/packet.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"

namespace {

// Rows are taken in pieces of at most this many pixels, so that the working
// buffers stay small and the same for every shape: a 2^26 x 1 image costs no
// more per pixel than a square one.
constexpr size_t kPieceWords = 8192;

// The pixel words of `count` pixels of row y from column `from` on;
// `colours` is scratch of as many entries.
void MakePieceWords(const ImageReader& image, int y, size_t from, size_t count, uint32_t* colours,
                    uint16_t* words) {
    image.ReadRow(y, from, count, colours);
    for (size_t x = 0; x < count; ++x) words[x] = ToStoredWord(colours[x]);
}

// Calls take(y, from, n, colours) for every piece of the image in order, top
// row first, with `colours` as scratch for the piece.
template <typename Take>
void ForEachPiece(const ImageReader& image, Take take) {
    const size_t width = static_cast<size_t>(image.Width());
    const int height = width == 0 ? 0 : image.Height();
    uint32_t colours[kPieceWords];
    for (int y = 0; y < height; ++y) {
        for (size_t from = 0; from < width; from += kPieceWords) {
            const size_t n = std::min(kPieceWords, width - from);
            take(y, from, n, colours);
        }
    }
}

// Raw bodies go out in blocks of this many words.
constexpr size_t kRawBlockWords = size_t{1} << 17;

// The packet's bytes to anything with Write(bytes, count).
template <typename Output>
void WritePacketTo(const EncodedPacket& packet, const ImageReader& image, Output& output) {
    output.Write(packet.header, packet.headerSize);
    if (packet.form == PacketForm::Compressed) {
        output.Write(packet.tokens.get(), packet.tokenBytes);
        return;
    }
    auto block = std::make_unique_for_overwrite<uint16_t[]>(kRawBlockWords);
    size_t filled = 0;
    auto flush = [&] {
        if constexpr (std::endian::native == std::endian::big) {
            for (size_t i = 0; i < filled; ++i) block[i] = static_cast<uint16_t>(block[i] << 8 | block[i] >> 8);
        }
        output.Write(block.get(), filled * 2);
        filled = 0;
    };
    ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        if (kRawBlockWords - filled < n) flush();
        MakePieceWords(image, y, from, n, colours, block.get() + filled);
        filled += n;
    });
    if (filled > 0) flush();
}

}  // namespace

void MakePixelWords(const ImageReader& image, uint16_t* words) {
    const size_t width = static_cast<size_t>(image.Width());
    ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        MakePieceWords(image, y, from, n, colours, words + static_cast<size_t>(y) * width + from);
    });
}

EncodedPacket EncodePacket(const ImageReader& image, int32_t number) {
    const uint32_t width = static_cast<uint32_t>(image.Width());
    const uint32_t height = static_cast<uint32_t>(image.Height());

    // The token buffer is sized for the worst case once. The loader caps the
    // pixel count, so no size overflows; only the pages the tokens reach are
    // ever touched.
    const size_t count = size_t{width} * height;
    EncodedPacket packet;
    packet.tokens = std::make_unique_for_overwrite<uint8_t[]>(count * 4);
    RunEncoder encoder(packet.tokens.get());
    ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        MakePieceWords(image, y, from, n, colours, encoder.Space(n));
        encoder.Encode(n);
    });
    packet.tokenBytes = encoder.Finish();

    // The compressed form wins only when strictly smaller.
    packet.form = kCompressedHeaderSize + packet.tokenBytes < kRawHeaderSize + count * 2 ? PacketForm::Compressed
                                                                                         : PacketForm::Raw;
    packet.headerSize = WritePacketHeader(packet.header, packet.form, number, width, height);
    return packet;
}

void WritePacket(const EncodedPacket& packet, const ImageReader& image, AtomicFileWriter& output) {
    WritePacketTo(packet, image, output);
}

void WritePacket(const EncodedPacket& packet, const ImageReader& image, ByteBuffer& output) {
    WritePacketTo(packet, image, output);
}

void ConvertBitmap(const std::string& inputPath, const std::string& outputPath, int32_t number) {
    const std::unique_ptr<ImageReader> image = LoadImageFile(inputPath);
    const EncodedPacket packet = EncodePacket(*image, number);
    AtomicFileWriter output(outputPath);
    WritePacket(packet, *image, output);
    output.Commit();
}
