// PngReader: the PNG decoder. What it reads, and how, is described at the
// top of its source for each system (png_reader_spng.cpp: libspng); the
// colours follow the rules of png_samples.h on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "image/image.h"

class InputFile;

// Whether the bytes start with the 8-byte PNG signature, 89 50 4E 47 0D 0A 1A 0A
// ("\x89PNG\r\n\x1A\n"). `size` may be less than 8: then they do not.
inline bool HasPngSignature(const uint8_t* bytes, size_t size) {
    return size >= 8 && std::memcmp(bytes, "\x89PNG\r\n\x1A\n", 8) == 0;
}

class PngReader : public ImageReader {
public:
    PngReader();
    ~PngReader() override;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Replaces the image with the one in the file, read from its start. The
    // header and the chunks before the image data are checked, and the top
    // row decoded; the other rows are decoded as ReadRow asks for them.
    // Throws EFOpenError, EReadError (the file cannot be read, or ends too
    // early) or EInvalidGraphic (a corrupt or unsupported PNG, or one larger
    // than kMaxPixels), and std::bad_alloc. By path only in the tests: the
    // programs open files through LoadImageFile.
    void LoadFromPathForTesting(const std::string& path);
    void LoadFromFile(std::unique_ptr<InputFile> file);
    // The same from bytes in memory, which the reader copies, with an
    // optional lower pixel limit (the fuzz targets keep images small so that
    // they run fast).
    void LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels = kMaxPixels);

    int Width() const override;
    int Height() const override;
    bool HasAlpha() const override { return true; }

    // Rows come fastest top row first, each as often as wanted; a row above
    // the last one decoded starts the decoding over from the file's start.
    // Throws what LoadFromFile throws for damage found in the image data.
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override;

    struct Decoder;  // the decoding state; defined by each system's source

private:
    std::unique_ptr<Decoder> decoder_;
};
