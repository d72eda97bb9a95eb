// The pixel font of the sheet's labels: what a packet number needs, the
// digits and the minus sign, each 3 pixels wide and 5 high.
//
//   ###  .#.  ###  ###  #.#  ###  ###  ###  ###  ###  ...
//   #.#  ##.  ..#  ..#  #.#  #..  #..  ..#  #.#  #.#  ...
//   #.#  .#.  ###  ###  ###  ###  ###  ..#  ###  ###  ###
//   #.#  .#.  #..  ..#  ..#  ..#  #.#  ..#  #.#  ..#  ...
//   ###  ###  ###  ###  ..#  ###  ###  ..#  ###  ###  ...
//
// A glyph is its five rows from the top, a row its three pixels as bits,
// the left one in bit 2 (0b100).
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kGlyphWidth = 3;
inline constexpr int kGlyphHeight = 5;

using Glyph = std::array<uint8_t, kGlyphHeight>;

inline constexpr std::array<Glyph, 10> kDigitGlyphs = {{
    {0b111, 0b101, 0b101, 0b101, 0b111},  // 0
    {0b010, 0b110, 0b010, 0b010, 0b111},  // 1
    {0b111, 0b001, 0b111, 0b100, 0b111},  // 2
    {0b111, 0b001, 0b111, 0b001, 0b111},  // 3
    {0b101, 0b101, 0b111, 0b001, 0b001},  // 4
    {0b111, 0b100, 0b111, 0b001, 0b111},  // 5
    {0b111, 0b100, 0b111, 0b101, 0b111},  // 6
    {0b111, 0b001, 0b001, 0b001, 0b001},  // 7
    {0b111, 0b101, 0b111, 0b101, 0b111},  // 8
    {0b111, 0b101, 0b111, 0b001, 0b111},  // 9
}};
inline constexpr Glyph kMinusGlyph = {0b000, 0b000, 0b111, 0b000, 0b000};

// The glyph of '0' to '9' or '-'; any other character has none (all blank).
constexpr Glyph GlyphOf(char c) {
    if (c >= '0' && c <= '9') return kDigitGlyphs[static_cast<size_t>(c - '0')];
    if (c == '-') return kMinusGlyph;
    return Glyph{};
}
