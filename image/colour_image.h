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

// Colours 0x00BBGGRR, row-major from the top row; the height is as many
// whole rows as there are colours.
class ColourImage : public ImageReader {
public:
    ColourImage(int width, std::vector<uint32_t> colours) : width_(width), colours_(std::move(colours)) {}
    int Width() const override { return width_; }
    int Height() const override { return width_ == 0 ? 0 : static_cast<int>(colours_.size() / width_); }
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override {
        if (y < 0 || y >= Height() || from + count > static_cast<size_t>(width_)) throw std::out_of_range("ReadRow");
        const auto row = colours_.begin() + static_cast<long>(static_cast<size_t>(y) * width_ + from);
        std::copy(row, row + static_cast<long>(count), colours);
    }

private:
    int width_;
    std::vector<uint32_t> colours_;
};
