// The picture that `tsatool sheet` makes: every packet in one PNG, to look
// at in any viewer.
//
// The packets stand in a grid, in the order given, row by row: with n
// packets, C = ceil(sqrt(n)) to a row, in ceil(n / C) rows. Each packet is
// a cell: its pixels, each an S x S square at --scale S, and 4 pixels below
// them its number in the pixel font (pixel_font.h), each font pixel 2 x 2,
// so 10 pixels high, a character 6 wide and 2 apart:
//
//   +-------------------------------------
//   |                 8
//   |   +----------+  8  +----+  8  ...
//   | 8 |  pixels  |     |    |
//   |   |  x S     |     +----+
//   |   +----------+      4
//   |    4               -12
//   |   17                8
//   |   +-----+  ...
//
// Cells are placed at the top left of their slot: a column is as wide as
// its widest cell (pixels or label, whichever is wider), a grid row as high
// as its highest cell (pixels + 4 + 10). An 8-pixel margin runs round the
// sheet and between the slots. Transparent pixels show a checkerboard of
// 8 x 8 squares in two greys, starting light at each packet's top left
// corner; the squares keep their size at every scale. The PNG is 8-bit
// RGB + alpha, every pixel opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/inspect.h"
#include "platform/byte_buffer.h"

inline constexpr uint64_t kSheetMargin = 8;     // round the sheet and between slots
inline constexpr uint64_t kLabelGap = 4;        // between a packet's pixels and its number
inline constexpr uint64_t kFontPixel = 2;       // a font pixel is 2 x 2 sheet pixels
inline constexpr uint64_t kGlyphSpacing = 2;    // between two characters of a number
inline constexpr uint64_t kCheckerSquare = 8;
inline constexpr uint64_t kMaxSheetScale = 16;  // --scale 1 to 16

// The sheet's colours, 0x00BBGGRR.
inline constexpr uint32_t kSheetBackground = 0x3C3C3C;
inline constexpr uint32_t kLabelColour = 0xF0F0F0;
inline constexpr uint32_t kCheckerLight = 0xCCCCCC;
inline constexpr uint32_t kCheckerDark = 0x999999;

// Collects the packets, then writes the sheet of them.
class Sheet {
public:
    explicit Sheet(uint64_t scale) : scale_(scale) {}

    // Takes in a packet of `size` (its words row-major from the top row).
    void Add(int32_t number, PacketSize size, std::vector<uint16_t> words);

    // Appends the sheet as a PNG to out. Throws Exception with
    // TooLargeMessage when it would have more pixels than kMaxPixels (the
    // most that pixbake reads), std::bad_alloc when memory runs out, and
    // what the PNG encoder throws.
    void WritePng(ByteBuffer& out) const;

private:
    struct Cell {
        int32_t number = 0;
        PacketSize size;
        std::vector<uint16_t> words;  // dropped once the sheet is known to be too large
    };

    struct Layout;
    class Image;  // the sheet as rows of colours, drawn as the encoder asks for them

    uint64_t scale_;
    uint64_t area_ = 0;  // the packets' pixels, scaled: the sheet has at least as many
    std::vector<Cell> cells_;
};
