// The sheet's layout, worked out from the packets' sizes alone, and its
// pixels, drawn a row at a time as the PNG encoder takes them: no picture of
// the whole sheet is ever held, only the packets' words.
#include "tools/sheet.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "image/image.h"
#include "image/png_writer.h"
#include "packet/pixel_word.h"
#include "tools/pixel_font.h"

namespace {

constexpr uint64_t kGlyphPixelsWide = kGlyphWidth * kFontPixel;
constexpr uint64_t kLabelHeight = kGlyphHeight * kFontPixel;

uint64_t LabelWidth(const std::string& label) {
    return label.size() * (kGlyphPixelsWide + kGlyphSpacing) - kGlyphSpacing;
}

// The columns [first, end) of a span that fall within [from, from + count),
// relative to from.
struct Clipped {
    size_t first = 0, end = 0;
};

Clipped Clip(uint64_t left, uint64_t width, size_t from, size_t count) {
    const uint64_t first = std::max<uint64_t>(left, from);
    const uint64_t end = std::min<uint64_t>(left + width, uint64_t{from} + count);
    if (first >= end) return {};
    return {static_cast<size_t>(first - from), static_cast<size_t>(end - from)};
}

}  // namespace

void Sheet::Add(int32_t number, PacketSize size, std::vector<uint16_t> words) {
    if (words.size() != size.width * size.height) throw std::logic_error("Sheet::Add: size does not match");
    // A packet has at most kMaxPixels pixels and the scale is small, so
    // neither this nor the sum can overflow.
    area_ += size.width * scale_ * size.height * scale_;
    cells_.push_back({number, size, std::move(words)});
    // A sheet that cannot be made needs no pixels: let them go rather than
    // hold every packet of a long list only to refuse it.
    if (area_ > kMaxPixels)
        for (Cell& cell : cells_) std::vector<uint16_t>().swap(cell.words);
}

// Where everything goes, in sheet pixels.
struct Sheet::Layout {
    struct Place {
        uint64_t left = 0, top = 0;  // the packet's top left corner
        uint64_t width = 0, height = 0;  // its pixels, scaled
        uint64_t labelTop = 0;
        std::string label;
    };
    std::vector<Place> places;  // one per cell, in order
    size_t columns = 0;
    std::vector<uint64_t> rowTops, rowHeights;  // the grid rows
    uint64_t width = 0, height = 0;

    Layout(const std::vector<Cell>& cells, uint64_t scale) {
        columns = 1;
        while (columns * columns < cells.size()) ++columns;
        std::vector<uint64_t> columnWidths(columns, 0);
        for (size_t i = 0; i < cells.size(); ++i) {
            Place place;
            place.width = cells[i].size.width * scale;
            place.height = cells[i].size.height * scale;
            place.label = std::to_string(cells[i].number);
            const size_t column = i % columns, row = i / columns;
            columnWidths[column] = std::max({columnWidths[column], place.width, LabelWidth(place.label)});
            if (row == rowHeights.size()) rowHeights.push_back(0);
            rowHeights[row] = std::max(rowHeights[row], place.height + kLabelGap + kLabelHeight);
            places.push_back(std::move(place));
        }
        std::vector<uint64_t> columnLefts;
        width = kSheetMargin;
        for (uint64_t columnWidth : columnWidths) {
            columnLefts.push_back(width);
            width += columnWidth + kSheetMargin;
        }
        height = kSheetMargin;
        for (uint64_t rowHeight : rowHeights) {
            rowTops.push_back(height);
            height += rowHeight + kSheetMargin;
        }
        for (size_t i = 0; i < places.size(); ++i) {
            places[i].left = columnLefts[i % columns];
            places[i].top = rowTops[i / columns];
            places[i].labelTop = places[i].top + places[i].height + kLabelGap;
        }
    }
};

class Sheet::Image : public ImageReader {
public:
    Image(const Sheet& sheet, const Layout& layout) : sheet_(sheet), layout_(layout) {}
    int Width() const override { return static_cast<int>(layout_.width); }
    int Height() const override { return static_cast<int>(layout_.height); }

    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const override {
        if (y < 0 || y >= Height() || from > layout_.width || count > layout_.width - from)
            throw std::out_of_range("Sheet::Image::ReadRow: no such pixels");
        std::fill(colours, colours + count, kSheetBackground);
        const auto row = static_cast<uint64_t>(y);
        // Only the cells of the grid row that holds y reach it.
        for (size_t gridRow = 0; gridRow < layout_.rowTops.size(); ++gridRow) {
            const uint64_t top = layout_.rowTops[gridRow];
            if (row < top || row >= top + layout_.rowHeights[gridRow]) continue;
            const size_t first = gridRow * layout_.columns;
            const size_t end = std::min(first + layout_.columns, layout_.places.size());
            for (size_t i = first; i < end; ++i) {
                DrawPixels(sheet_.cells_[i], layout_.places[i], row, from, count, colours);
                DrawLabel(layout_.places[i], row, from, count, colours);
            }
            break;
        }
    }

private:
    void DrawPixels(const Cell& cell, const Layout::Place& place, uint64_t row, size_t from, size_t count,
                    uint32_t* colours) const {
        if (row < place.top || row >= place.top + place.height) return;
        const uint64_t dy = row - place.top;
        const uint16_t* words = cell.words.data() + dy / sheet_.scale_ * cell.size.width;
        const Clipped span = Clip(place.left, place.width, from, count);
        for (size_t x = span.first; x < span.end; ++x) {
            const uint64_t dx = from + x - place.left;
            const uint16_t word = words[dx / sheet_.scale_];
            if (word != kTransparentWord)
                colours[x] = ToColour(word);
            else
                colours[x] = (dx / kCheckerSquare + dy / kCheckerSquare) % 2 == 0 ? kCheckerLight : kCheckerDark;
        }
    }

    static void DrawLabel(const Layout::Place& place, uint64_t row, size_t from, size_t count, uint32_t* colours) {
        if (row < place.labelTop || row >= place.labelTop + kLabelHeight) return;
        const auto glyphRow = static_cast<size_t>((row - place.labelTop) / kFontPixel);
        for (size_t c = 0; c < place.label.size(); ++c) {
            const uint8_t bits = GlyphOf(place.label[c])[glyphRow];
            const uint64_t left = place.left + c * (kGlyphPixelsWide + kGlyphSpacing);
            const Clipped span = Clip(left, kGlyphPixelsWide, from, count);
            for (size_t x = span.first; x < span.end; ++x) {
                const uint64_t column = (from + x - left) / kFontPixel;
                if (bits >> (kGlyphWidth - 1 - column) & 1) colours[x] = kLabelColour;
            }
        }
    }

    const Sheet& sheet_;
    const Layout& layout_;
};

void Sheet::WritePng(ByteBuffer& out) const {
    const Layout layout(cells_, scale_);
    // Each side is at least the margins' 16 pixels, so a side longer than
    // kMaxPixels is too large too, and the product cannot overflow.
    if (layout.width > kMaxPixels || layout.height > kMaxPixels || layout.width * layout.height > kMaxPixels)
        throw Exception(TooLargeMessage("PNG", layout.width, layout.height, kMaxPixels));
    WritePngRgba8(Image(*this, layout), out);
}
