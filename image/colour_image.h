// An image held as an array of colours, for the fuzz targets and the
// benchmark, which make pictures in memory rather than read them from files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "image/image.h"

// Colours row-major from the top row; the height is as many whole rows as
// there are colours. Colours are 0xAABBGGRR for an image with alpha, else
// 0x00BBGGRR.
class ColourImage : public ImageReader {
public:
    ColourImage(int width, std::vector<uint32_t> colours, bool hasAlpha = false)
        : width_(width), colours_(std::move(colours)), hasAlpha_(hasAlpha) {}
    int Width() const override { return width_; }
    int Height() const override { return width_ == 0 ? 0 : static_cast<int>(colours_.size() / width_); }
    bool HasAlpha() const override { return hasAlpha_; }
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override {
        if (y < 0 || y >= Height() || from + count > static_cast<size_t>(width_)) throw std::out_of_range("ReadRow");
        const auto row = colours_.begin() + static_cast<long>(static_cast<size_t>(y) * width_ + from);
        std::copy(row, row + static_cast<long>(count), colours);
    }

private:
    int width_;
    std::vector<uint32_t> colours_;
    bool hasAlpha_;
};
