// One image in, one Tsa packet out.
//
//   EncodePacket    an image's packet, written to a file or a buffer as it
//                   is encoded
//   ConvertBitmapUncommitted
//                   an image file to a packet file: load, then encode into
//                   the output, the packet left for the caller to put in
//                   place
//   EncodeFrames    a sprite sheet cut into frames, a packet per frame
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "platform/input_file.h"  // ReadingAhead

class AtomicFileWriter;
class ByteBuffer;
class ImageReader;

// The alpha below which a pixel is stored as transparent, unless the caller
// says otherwise (pixbake's --alpha-threshold).
inline constexpr int kDefaultAlphaThreshold = 128;

// How colours become the words a packet stores. The defaults make the words
// of ToStoredWord: the packets pixbake makes without options.
struct ConvertSettings {
    // A pixel of an image with alpha (ImageReader::HasAlpha) whose alpha is
    // below this, 1 to 255, is stored as the transparent word.
    int alphaThreshold = kDefaultAlphaThreshold;
    // Ordered dithering of the opaque pixels (ToDitheredStoredWord).
    bool dither = false;
};

// Makes the image's pixel words a piece of a row at a time, encodes them and
// writes the packet, header first: compressed only when strictly smaller
// than raw, raw on a tie. Returns the form written. The tokens go out as
// they are made; once they can no longer win, the output starts over with
// the raw form. A buffer gets the packet appended; a file that cannot start
// over (a FIFO, a device) gets it only once the form is known, the tokens
// held in memory meanwhile. Errors are those of the output and the image;
// a failed allocation is std::bad_alloc.
PacketForm EncodePacket(const ImageReader& image, int32_t number, AtomicFileWriter& output,
                        const ConvertSettings& settings = {});
PacketForm EncodePacket(const ImageReader& image, int32_t number, ByteBuffer& output,
                        const ConvertSettings& settings = {});

// Loads the image and encodes it into the output path; the output is created
// only once the image has loaded, so an input that fails to load never
// touches it. Returns the writer that holds the whole packet, not yet in
// place: Commit() puts it there; destroying the writer instead leaves the
// output path as it was, so nothing there changes unless the whole packet was
// written. The image is released before this returns. Errors are the
// platform's E-classes; a failed allocation of the working arrays is
// std::bad_alloc. `ahead` is LoadImageFile's.
std::unique_ptr<AtomicFileWriter> ConvertBitmapUncommitted(const std::string& inputPath,
                                                           const std::string& outputPath, int32_t number,
                                                           const ConvertSettings& settings = {},
                                                           ReadingAhead ahead = ReadingAhead::Yes);

// Fills words with the image's Width() x Height() pixel words as a packet
// stores them, row-major from the top row.
void MakePixelWords(const ImageReader& image, uint16_t* words, const ConvertSettings& settings = {});

// The words a packet stores for `count` colours of row y from column x on:
// transparent where the colours carry alpha (`hasAlpha`) below the threshold,
// else ToStoredWord, or ToDitheredStoredWord at the pixel's place in the
// image. A row gives the same words in pieces of any size as in one.
void MakeStoredWords(const uint32_t* colours, size_t count, size_t x, int y, bool hasAlpha,
                     const ConvertSettings& settings, uint16_t* words);

// ------------------------------------------------------------- frames --

// A sprite sheet's layout, as tile-map editors lay out a tileset: frames of
// width x height pixels, `margin` pixels in from the image's edges and
// `spacing` pixels between neighbours. A width of 0 cuts nothing: the image
// is one packet.
struct FrameLayout {
    int width = 0;
    int height = 0;
    int margin = 0;
    int spacing = 0;
    bool Cuts() const { return width > 0; }
};

// The whole frames that fit across and down an image: columns =
// (width - 2 margin + spacing) / (frame width + spacing), rounded down, rows
// likewise. Pixels left over at the right and bottom edges are in no frame.
struct FrameGrid {
    int columns = 0;
    int rows = 0;
    size_t Count() const { return static_cast<size_t>(columns) * static_cast<size_t>(rows); }
};
FrameGrid CountFrames(int imageWidth, int imageHeight, const FrameLayout& layout);

// The refusal of an image that holds no whole frame (EInvalidGraphic), with
// both sizes in its message.
[[noreturn]] void RefuseFramelessImage(int imageWidth, int imageHeight, const FrameLayout& layout);

// Encodes each frame of the grid, left to right and top to bottom, into a
// buffer of its own appended to `packets`: byte for byte the packet of that
// frame cut out as an image of its own (dithering anchored at the frame's top
// left corner), with the image's alpha, numbered `number`. The image is read
// once, a band of one row of frames at a time, held as colours (4 bytes a
// pixel of the band). Errors are the image's; a failed allocation is
// std::bad_alloc.
void EncodeFrames(const ImageReader& image, const FrameLayout& layout, int32_t number,
                  const ConvertSettings& settings, std::vector<std::unique_ptr<ByteBuffer>>& packets);

// Gives a packet made in memory another number, its bytes otherwise as they
// are; `width` and `height` are its image's.
void RenumberPacket(ByteBuffer& packet, int32_t number, int width, int height);
