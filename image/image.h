// Images as the converter sees them: a size and rows of colours, whatever
// the format of the file they came from.
//
//   image.h        ImageReader, LoadImageFile
//   bmp_reader.h   BmpReader: BMP files
//   png_reader.h   PngReader: PNG files
//   png_samples.h  the colours of a PNG row as stored, the same on every system
//   bmp_writer.h   the 32-bit BMP that tsatool unpacks a packet into
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packet/pixel_word.h"  // the pixel limit kMaxPixels, the key colour kKeyColour
#include "platform/input_file.h"  // ReadingAhead

// A decoded image, what a decoder offers the converter. Colour values are
// 0xAABBGGRR: the top byte is the pixel's alpha (255 = opaque) when the
// image HasAlpha(), and 0, meaning nothing, when it has not.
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
    // The words a packet stores for the same pixels, ToStoredWord of each
    // colour, where the reader can make them straight from the file's bytes
    // more quickly than through ReadRow; returns false, having written
    // nothing, where it cannot.
    virtual bool ReadStoredWords(int, size_t, size_t, uint16_t*) const { return false; }
};

// Opens the image file at `path` and decodes it, PNG or BMP as its first
// bytes say, whatever its name. A 0-byte file is an empty image. Throws
// EFOpenError, EReadError or EInvalidGraphic. `ahead` says whether the
// file's next rows are read on a thread of their own meanwhile.
std::unique_ptr<ImageReader> LoadImageFile(const std::string& path, ReadingAhead ahead = ReadingAhead::Yes);
