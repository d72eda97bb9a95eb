// Images as the converter sees them: a size and rows of colours, whatever
// the format of the file they came from.
//
//   image.h        ImageReader, LoadImageFile
//   bmp_reader.h   BmpReader: BMP files
//   png_reader.h   PngReader: PNG files
//   png_samples.h  the colours of a PNG row as stored, the same on every system
//   bmp_writer.h   an image as a 32-bit BMP
//   png_writer.h   an image as an 8-bit RGB + alpha PNG
//   pixels.h       colour values, the key colour, the pixel limit
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image/pixels.h"
#include "platform/input_file.h"  // ReadingAhead

// A decoded image, what a decoder offers the converter. Colour values are
// 0xAABBGGRR (pixels.h): the top byte is the pixel's alpha (255 = opaque)
// when the image HasAlpha(), and 0, meaning nothing, when it has not.
class ImageReader {
public:
    virtual ~ImageReader() = default;

    virtual int Width() const = 0;
    virtual int Height() const = 0;  // positive, however the rows are stored
    virtual bool HasAlpha() const { return false; }

    // Writes the colour values of the `count` pixels of row y (0 = top row
    // as displayed) from column `from` on, so that a wide row can be taken
    // in pieces. Pixels outside the image throw std::out_of_range: that is
    // the caller's mistake, not the file's.
    virtual void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const = 0;
    // The file's own bytes for the same pixels, B, G, R for each, where the
    // image stores its pixels so and they are exactly its colours, without
    // alpha (24-bit BMP rows), so that the caller can take them on without
    // a row of colours in between; null, whatever the pixels, where they are
    // not. Pixels outside the image throw as ReadRow does. The bytes stay
    // valid until the next ReadRow or BgrBytes.
    virtual const uint8_t* BgrBytes(int, size_t, size_t) const { return nullptr; }
    // The same bytes for every row at once, where the image has them all at
    // hand in memory (a small file): row y's are at first + y * step. False
    // where it has not; BgrBytes then gives them row by row. They stay valid
    // as BgrBytes's do.
    virtual bool BgrRows(const uint8_t*&, ptrdiff_t&) const { return false; }
};

// Opens the image file at `path` and decodes it, PNG or BMP as its first
// bytes say, whatever its name. A 0-byte file is an empty image. Throws
// EFOpenError, EReadError or EInvalidGraphic. `ahead` says whether the
// file's next rows are read on a thread of their own meanwhile.
std::unique_ptr<ImageReader> LoadImageFile(const std::string& path, ReadingAhead ahead = ReadingAhead::Yes);
// The same for a file already opened.
std::unique_ptr<ImageReader> LoadImageFile(std::unique_ptr<InputFile> file);
