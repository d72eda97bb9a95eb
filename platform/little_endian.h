// Little-endian 16- and 32-bit fields, as BMP files and Tsa packets store
// them, read from and written to bytes at any alignment.
#pragma once

#include <cstdint>

inline uint16_t ReadLe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

inline uint32_t ReadLe32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline void WriteLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteLe32(uint8_t* at, uint32_t value) {
    WriteLe16(at, static_cast<uint16_t>(value));
    WriteLe16(at + 2, static_cast<uint16_t>(value >> 16));
}
