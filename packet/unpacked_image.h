// What `tsatool unpack` makes of a packet's words: an image of the colours
// they stand for, written as a 32-bit BMP or an 8-bit RGB + alpha PNG
// (image/bmp_writer.h, image/png_writer.h), which pixbake converts back
// into the same packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image.h"
#include "packet/pixel_word.h"
#include "platform/byte_buffer.h"

// width x height words, row-major from the top row, as an image with alpha:
// each pixel ToColourWithAlpha of its word, the colour it stands for,
// opaque, except the transparent word, which is the key colour with alpha 0.
// The words are the caller's and must outlive the image.
class WordImage : public ImageReader {
public:
    // Throws std::logic_error unless the words are width x height.
    WordImage(const std::vector<uint16_t>& words, uint64_t width, uint64_t height);
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    bool HasAlpha() const override { return true; }
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override;

private:
    const std::vector<uint16_t>& words_;
    int width_;
    int height_;
};

// Appends the unpacked BMP (WriteBmp32) or PNG (WritePngRgba8) of width x
// height words to out; the errors are the writers'. An empty image (0 x 0)
// is no bytes at all.
void WriteUnpackedBmp(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out);
void WriteUnpackedPng(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out);
