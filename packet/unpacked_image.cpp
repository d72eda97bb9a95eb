/*
 * Turns a packet's words back into an image file: a WordImage reads the caller's words row by row
 * as colours with alpha, and the BMP or PNG writer takes them from it.
 */
#include "packet/unpacked_image.h"

#include <climits>
#include <stdexcept>

#include "image/bmp_writer.h"
#include "image/png_writer.h"

WordImage::WordImage(const std::vector<uint16_t>& words, uint64_t width, uint64_t height) : words_(words) {
    // Both sides are at most INT_MAX, so the product cannot overflow 64 bits; a 3 x 2 image needs
    // exactly 6 words.
    if (width > INT_MAX || height > INT_MAX || width * height != words.size())
        throw std::logic_error("WordImage: size does not match");
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
}

void WordImage::ReadRow(int y, size_t from, size_t count, uint32_t* colours) const {
    // Comparing count with width - from avoids overflowing from + count: width 4, from 3, count 2
    // gives 2 > 1, which throws.
    if (y < 0 || y >= height_ || from > static_cast<size_t>(width_) || count > static_cast<size_t>(width_) - from)
        throw std::out_of_range("WordImage::ReadRow: no such pixels");
    const uint16_t* row = words_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_) + from;
    for (size_t x = 0; x < count; ++x) colours[x] = ToColourWithAlpha(row[x]);
}

void WriteUnpackedBmp(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out) {
    WriteBmp32(WordImage(words, width, height), out);
}

void WriteUnpackedPng(const std::vector<uint16_t>& words, uint64_t width, uint64_t height, ByteBuffer& out) {
    WritePngRgba8(WordImage(words, width, height), out);
}
