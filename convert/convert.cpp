// The conversion of one image: make the pixel words, encode them into the
// output, and fall back to the raw form when the tokens cannot win.
//
// The pixel words are made a piece of a row at a time and handed straight to
// the encoder, whose tokens gather in a small staging buffer that goes to
// the output each time it fills; the compressed header, known from the
// start, goes first. So no array of all the words or of all the tokens
// exists: a picture costs little more than a few of its rows. Only a
// sprite-sized image (WriteSmall) has all its words made at once.
//
// Tokens only ever add bytes, so once those made so far leave the compressed
// form no smaller than the raw one, the rest cannot change the outcome:
// encoding stops there, the output starts over, and the raw form is written,
// its words made again row by row. Nothing of this shows outside: the bytes
// written, the form chosen and the errors are those of building both forms in
// full and writing the smaller.
#include "convert/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "image/image.h"
#include "packet/packet.h"
#include "packet/pixel_words.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"

namespace {

// Rows are taken in pieces of at most this many pixels, so that the working
// buffers stay small and the same for every shape: a 2^26 x 1 image costs no
// more per pixel than a square one, and a piece's colours are still in the
// processor's first cache when they become words.
constexpr size_t kPieceWords = 2048;

// The pixel words of `count` pixels of row y from column `from` on;
// `colours` is scratch of as many entries. Rows that the file stores as
// B, G, R bytes go to the word loops as they are.
void MakePieceWords(const ImageReader& image, const ConvertSettings& settings, int y, size_t from, size_t count,
                    uint32_t* colours, uint16_t* words) {
    if (const uint8_t* bgr = image.BgrBytes(y, from, count)) {
        if (!settings.dither) return MakeBgrWords(bgr, count, words);
        MakeBgrColours(bgr, count, colours);
    } else {
        image.ReadRow(y, from, count, colours);
    }
    MakeStoredWords(colours, count, from, y, image.HasAlpha(), settings, words);
}

// Calls take(y, from, n, colours) for the pieces of the image in order, top
// row first, with `colours` as scratch for the piece, for as long as take
// returns true. Returns whether every piece was taken.
template <typename Take>
bool ForEachPiece(const ImageReader& image, Take take) {
    const size_t width = static_cast<size_t>(image.Width());
    const int height = width == 0 ? 0 : image.Height();
    uint32_t colours[kPieceWords];
    for (int y = 0; y < height; ++y) {
        for (size_t from = 0; from < width; from += kPieceWords) {
            const size_t n = std::min(kPieceWords, width - from);
            if (!take(y, from, n, colours)) return false;
        }
    }
    return true;
}

size_t PixelCount(const ImageReader& image) {
    return static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height());
}

// The compressed form is written only when strictly smaller than the raw
// one: with `tokens` bytes of tokens it is not. The loader caps the pixel
// count, so no size overflows.
bool RawWins(size_t tokens, size_t pixels) {
    return kCompressedHeaderSize + tokens >= kRawHeaderSize + 2 * pixels;
}

// Puts the header of a packet of the image at `to`, where its body is to
// follow, and returns its size.
size_t PutHeader(void* to, PacketForm form, int32_t number, const ImageReader& image) {
    uint8_t header[kCompressedHeaderSize];
    const size_t size = WritePacketHeader(header, form, number, static_cast<uint32_t>(image.Width()),
                                          static_cast<uint32_t>(image.Height()));
    std::memcpy(to, header, size);
    return size;
}

// Tokens gather in a buffer of this many bytes before they go out. It must
// hold the most one slice can make, RunEncoder::MostBytes(kPieceWords), which
// it does many times over.
constexpr size_t kStagingBytes = size_t{1} << 20;

// Writes the compressed header and the tokens of the image to the output as
// they are made, and returns true. Returns false as soon as the raw form is
// sure to win; what was written by then is of no use.
template <typename Output>
bool WriteCompressed(const ImageReader& image, int32_t number, const ConvertSettings& settings, Output& output) {
    const size_t pixels = PixelCount(image);
    if (RawWins(0, pixels)) return false;

    // Never more than the whole stream can take (3 bytes a word), so a small
    // sprite gets a small buffer. The header waits just before the tokens
    // and goes out with the first of them: a packet that fits goes out in
    // one write, and one that loses to the raw form early has written nothing.
    const size_t capacity = std::min(kStagingBytes, 3 * pixels);
    auto staging = std::make_unique_for_overwrite<uint8_t[]>(kCompressedHeaderSize + capacity);
    size_t unsentHeader = PutHeader(staging.get(), PacketForm::Compressed, number, image);
    uint8_t* const tokens = staging.get() + kCompressedHeaderSize;
    RunEncoder encoder(tokens);
    size_t sent = 0;  // bytes of tokens that went out before those staged
    auto send = [&] {
        output.Write(tokens - unsentHeader, unsentHeader + encoder.Length());
        unsentHeader = 0;
        sent += encoder.Length();
        encoder.Restart();
    };
    auto makeRoom = [&](size_t n) {
        if (capacity - encoder.Length() < encoder.MostBytes(n)) send();
    };
    const bool whole = ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        MakePieceWords(image, settings, y, from, n, colours, encoder.Space(n));
        makeRoom(n);
        encoder.Encode(n);
        return !RawWins(sent + encoder.Length(), pixels);
    });
    if (!whole) return false;
    makeRoom(0);
    encoder.Finish();
    if (RawWins(sent + encoder.Length(), pixels)) return false;
    send();
    return true;
}

// Words in the order a raw body stores them, low byte first, whatever the
// processor's.
void ToStoredOrder(uint16_t* words, size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(words[i] << 8 | words[i] >> 8);
    }
}

// Raw bodies go out in blocks of this many words.
constexpr size_t kRawBlockWords = size_t{1} << 17;

// Writes the raw header and the image's words to the output, the header
// with the first block of words.
template <typename Output>
void WriteRaw(const ImageReader& image, int32_t number, const ConvertSettings& settings, Output& output) {
    constexpr size_t kHeaderWords = kRawHeaderSize / 2;
    const size_t blockWords = std::min(kRawBlockWords, PixelCount(image));
    auto buffer = std::make_unique_for_overwrite<uint16_t[]>(kHeaderWords + blockWords);
    size_t unsentHeader = PutHeader(buffer.get(), PacketForm::Raw, number, image);
    uint16_t* const block = buffer.get() + kHeaderWords;
    size_t filled = 0;
    auto flush = [&] {
        ToStoredOrder(block, filled);
        output.Write(reinterpret_cast<const uint8_t*>(block) - unsentHeader, unsentHeader + filled * 2);
        unsentHeader = 0;
        filled = 0;
    };
    ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        if (blockWords - filled < n) flush();
        MakePieceWords(image, settings, y, from, n, colours, block + filled);
        filled += n;
        return true;
    });
    if (filled > 0 || unsentHeader > 0) flush();
}

// Images of up to this many pixels have all their words made first and
// encoded in one pass, and the raw form, when it wins, is written from the
// same words: a sprite's rows are short, and handing them to the encoder
// one at a time, then making them again for the raw form, cost nearly as
// much as encoding them. What is written is the same.
constexpr size_t kWholeImagePixels = size_t{1} << 16;

bool SmallImage(const ImageReader& image) {
    const size_t pixels = PixelCount(image);
    return pixels > 0 && pixels <= kWholeImagePixels;
}

// The packet of a small image, in one write.
template <typename Output>
PacketForm WriteSmall(const ImageReader& image, int32_t number, const ConvertSettings& settings, Output& output) {
    constexpr size_t kHeaderWords = kRawHeaderSize / 2;
    const size_t pixels = PixelCount(image);
    auto words = std::make_unique_for_overwrite<uint16_t[]>(kHeaderWords + pixels);
    uint16_t* const body = words.get() + kHeaderWords;
    MakePixelWords(image, body, settings);
    {
        // No token takes more than 3 bytes a word (RunEncoder::MostBytes).
        auto packet = std::make_unique_for_overwrite<uint8_t[]>(kCompressedHeaderSize + 3 * pixels);
        const size_t tokens = EncodeRuns(body, pixels, packet.get() + kCompressedHeaderSize);
        if (!RawWins(tokens, pixels)) {
            PutHeader(packet.get(), PacketForm::Compressed, number, image);
            output.Write(packet.get(), kCompressedHeaderSize + tokens);
            return PacketForm::Compressed;
        }
    }
    ToStoredOrder(body, pixels);
    PutHeader(words.get(), PacketForm::Raw, number, image);
    output.Write(words.get(), kRawHeaderSize + 2 * pixels);
    return PacketForm::Raw;
}

// The packet to an output that can take back what it was given:
// startOver() empties it of this packet's bytes.
template <typename Output, typename StartOver>
PacketForm EncodePacketTo(const ImageReader& image, int32_t number, const ConvertSettings& settings, Output& output,
                          StartOver startOver) {
    if (SmallImage(image)) return WriteSmall(image, number, settings, output);
    if (WriteCompressed(image, number, settings, output)) return PacketForm::Compressed;
    startOver();
    WriteRaw(image, number, settings, output);
    return PacketForm::Raw;
}

// ------------------------------------------------------------- frames --

// One row of frames of a sprite sheet, held as colours: the band's rows of
// the image, across the columns that frames cover. Read once, it serves
// every frame in it, however often each frame's encoding goes over its rows
// (the raw form after the tokens lost).
class FrameBand {
public:
    FrameBand(const ImageReader& image, size_t left, size_t width, int height)
        : image_(image), left_(left), width_(width), height_(height),
          colours_(std::make_unique_for_overwrite<uint32_t[]>(width * static_cast<size_t>(height))) {}

    // Takes the `height` image rows from row `top` on.
    void Read(int top) {
        for (int y = 0; y < height_; ++y) image_.ReadRow(top + y, left_, width_, Row(y));
    }
    uint32_t* Row(int y) const { return colours_.get() + static_cast<size_t>(y) * width_; }
    bool HasAlpha() const { return image_.HasAlpha(); }

private:
    const ImageReader& image_;
    const size_t left_;
    const size_t width_;
    const int height_;
    std::unique_ptr<uint32_t[]> colours_;
};

// A frame of the band as an image of its own: the converter sees its rows
// and its top left corner as an image's, so its packet is the one the frame
// cut out would make.
class FrameImage : public ImageReader {
public:
    FrameImage(const FrameBand& band, size_t left, int width, int height)
        : band_(band), left_(left), width_(width), height_(height) {}

    int Width() const override { return width_; }
    int Height() const override { return height_; }
    bool HasAlpha() const override { return band_.HasAlpha(); }
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override {
        if (y < 0 || y >= height_ || from > static_cast<size_t>(width_) || count > width_ - from)
            throw std::out_of_range("pixels outside the frame");
        std::memcpy(colours, band_.Row(y) + left_ + from, count * sizeof *colours);
    }

private:
    const FrameBand& band_;
    const size_t left_;
    const int width_;
    const int height_;
};

}  // namespace

FrameGrid CountFrames(int imageWidth, int imageHeight, const FrameLayout& layout) {
    // In 64 bits: margins and spacing may be as large as the command line allows.
    const auto fit = [&](int64_t side, int64_t frame) {
        const int64_t room = side - 2 * int64_t{layout.margin} + layout.spacing;
        return room < frame ? 0 : static_cast<int>(room / (frame + layout.spacing));
    };
    if (!layout.Cuts() || layout.height <= 0) return {};
    return {fit(imageWidth, layout.width), fit(imageHeight, layout.height)};
}

void RefuseFramelessImage(int imageWidth, int imageHeight, const FrameLayout& layout) {
    throw EInvalidGraphic(GraphicCause::NoWholeFrame,
                          "Image of " + std::to_string(imageWidth) + " x " + std::to_string(imageHeight) +
                              " pixels holds no whole frame of " + std::to_string(layout.width) + " x " +
                              std::to_string(layout.height) + " pixels");
}

void EncodeFrames(const ImageReader& image, const FrameLayout& layout, int32_t number,
                  const ConvertSettings& settings, std::vector<std::unique_ptr<ByteBuffer>>& packets) {
    const FrameGrid grid = CountFrames(image.Width(), image.Height(), layout);
    if (grid.Count() == 0) RefuseFramelessImage(image.Width(), image.Height(), layout);
    const size_t step = static_cast<size_t>(layout.width) + static_cast<size_t>(layout.spacing);
    const size_t covered = step * static_cast<size_t>(grid.columns) - static_cast<size_t>(layout.spacing);
    FrameBand band(image, static_cast<size_t>(layout.margin), covered, layout.height);
    for (int row = 0; row < grid.rows; ++row) {
        band.Read(layout.margin + row * (layout.height + layout.spacing));
        for (int column = 0; column < grid.columns; ++column) {
            const FrameImage frame(band, static_cast<size_t>(column) * step, layout.width, layout.height);
            packets.push_back(std::make_unique<ByteBuffer>());
            EncodePacket(frame, number, *packets.back(), settings);
        }
    }
}

void RenumberPacket(ByteBuffer& packet, int32_t number, int width, int height) {
    uint8_t header[kCompressedHeaderSize];
    const size_t size = WritePacketHeader(header, ReadPacketForm(packet.Memory(), packet.Size()), number,
                                          static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    std::memcpy(packet.Memory(), header, size);
}

void MakeStoredWords(const uint32_t* colours, size_t count, size_t x, int y, bool hasAlpha,
                     const ConvertSettings& settings, uint16_t* words) {
    // Without alpha the top byte means nothing; a threshold of 0 keeps every pixel.
    const uint32_t threshold = hasAlpha ? static_cast<uint32_t>(settings.alphaThreshold) : 0;
    if (settings.dither) return MakeDitheredWords(colours, count, x, static_cast<size_t>(y), threshold, words);
    if (!hasAlpha) return MakeOpaqueWords(colours, count, words);
    MakeWordsWithAlpha(colours, count, threshold, words);
}

void MakePixelWords(const ImageReader& image, uint16_t* words, const ConvertSettings& settings) {
    const size_t width = static_cast<size_t>(image.Width());
    const uint8_t* first = nullptr;
    ptrdiff_t step = 0;
    if (!settings.dither && image.BgrRows(first, step)) {
        // Every row at hand: no piece by piece.
        return MakeBgrWordsRows(first, step, static_cast<size_t>(image.Height()), width, words);
    }
    ForEachPiece(image, [&](int y, size_t from, size_t n, uint32_t* colours) {
        MakePieceWords(image, settings, y, from, n, colours, words + static_cast<size_t>(y) * width + from);
        return true;
    });
}

PacketForm EncodePacket(const ImageReader& image, int32_t number, ByteBuffer& output,
                        const ConvertSettings& settings) {
    const size_t start = output.Size();
    return EncodePacketTo(image, number, settings, output, [&] { output.SetSize(start); });
}

PacketForm EncodePacket(const ImageReader& image, int32_t number, AtomicFileWriter& output,
                        const ConvertSettings& settings) {
    if (output.CanStartOver())
        return EncodePacketTo(image, number, settings, output, [&] { output.StartOver(); });
    // A FIFO or a device takes nothing back: the tokens wait in memory until
    // the form is known.
    if (SmallImage(image)) return WriteSmall(image, number, settings, output);
    {
        ByteBuffer held;
        if (WriteCompressed(image, number, settings, held)) {
            output.Write(held.Memory(), held.Size());
            return PacketForm::Compressed;
        }
    }
    WriteRaw(image, number, settings, output);
    return PacketForm::Raw;
}

std::unique_ptr<AtomicFileWriter> ConvertBitmapUncommitted(const std::string& inputPath,
                                                           const std::string& outputPath, int32_t number,
                                                           const ConvertSettings& settings, ReadingAhead ahead) {
    const std::unique_ptr<ImageReader> image = LoadImageFile(inputPath, ahead);
    auto output = std::make_unique<AtomicFileWriter>(outputPath);
    EncodePacket(*image, number, *output, settings);
    return output;
}
