// BmpReader: the BMP decoder. What it accepts, and how, is described at the
// top of bmp_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image/image.h"

class InputFile;

class BmpReader : public ImageReader {
public:
    BmpReader();
    ~BmpReader() override;
    BmpReader(const BmpReader&) = delete;
    BmpReader& operator=(const BmpReader&) = delete;

    // A regular file's pixel data is read a block of about this size at a
    // time, as the rows are asked for.
    static constexpr size_t kBlockBytes = size_t{1} << 20;

    // Replaces the image with the one in the file. A 0-byte file is an empty
    // image. Throws EFOpenError, EReadError or EInvalidGraphic; ReadRow throws
    // EReadError should a regular file shrink before its rows are read. By
    // path only in the tests (the programs open files through LoadImageFile),
    // which make `blockBytes` small to reach block edges with small images.
    void LoadFromPathForTesting(const std::string& path, size_t blockBytes = kBlockBytes);
    // The same from a file already open, read from its start.
    void LoadFromFile(std::unique_ptr<InputFile> file, size_t blockBytes = kBlockBytes);
    // The same from bytes already in memory, with an optional lower pixel
    // limit (the fuzz targets keep images small so that they run fast).
    void LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels = kMaxPixels);

    int Width() const override;
    int Height() const override;
    // A bit-field image with an alpha mask, unless every pixel's alpha is 0.
    // Its pixels of alpha 0 come out as 0, whatever their stored colour.
    bool HasAlpha() const override;

    // Writes the Width() colour values of row y.
    void ReadRow(int y, uint32_t* colours) const;
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override;
    // 24-bit rows: the file's bytes, read as ReadRow reads them.
    const uint8_t* BgrBytes(int y, size_t from, size_t count) const override;
    bool BgrRows(const uint8_t*& first, ptrdiff_t& step) const override;

    struct Image;  // the decoded state; defined by the loader

private:
    // Throws std::out_of_range unless the pixels are in the image.
    void CheckPiece(int y, size_t from, size_t count) const;

    std::unique_ptr<Image> image_;
};
