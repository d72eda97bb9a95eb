// Images as the converter sees them: a size and rows of colours, whatever
// the format of the file they came from.
//
//   image.h        ImageReader, LoadImageFile, the pixel limit, the key colour
//   bmp_reader.h   BmpReader: BMP files
//   bmp_writer.h   the 32-bit BMP that tsatool unpacks a packet into
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Images larger than this are refused before any pixel storage is allocated:
// 2^28 pixels (16384 x 16384) keep every working buffer below 1 GiB.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The transparency key, RGB(255,0,255): pixels of this colour come out
// transparent, and so do pixels that a file leaves unwritten.
inline constexpr uint32_t kKeyColour = 0x00FF00FF;

// A decoded image, what a decoder offers the converter. Colour values are
// 0x00BBGGRR.
class ImageReader {
public:
    virtual ~ImageReader() = default;

    virtual int Width() const = 0;
    virtual int Height() const = 0;  // positive, however the rows are stored

    // Writes the colour values of the `count` pixels of row y (0 = top row
    // as displayed) from column `from` on, so that a wide row can be taken
    // in pieces. Pixels outside the image throw std::out_of_range: that is
    // the caller's mistake, not the file's.
    virtual void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const = 0;
};

// Opens the image file at `path` and decodes it. A 0-byte file is an empty
// image. Throws EFOpenError, EReadError or EInvalidGraphic.
std::unique_ptr<ImageReader> LoadImageFile(const std::string& path);
