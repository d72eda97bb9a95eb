// Reading packets back, through tsa.h: its checks, its size rule and its
// decoder are the only reading of the format there is. This file holds the
// program's copy of tsa.h's code.
#define TSA_IMPLEMENTATION
#include "tsa.h"

#include <cinttypes>
#include <cstdio>

#include "packet/packet.h"

namespace {

// The message of one of tsa_parse's errors, with what the packet says of
// it: the flag, the byte and where.
std::string ErrorText(int code, const uint8_t* bytes, const tsa_info& info) {
    char text[128];
    switch (code) {
    case TSA_E_FORM:
        std::snprintf(text, sizeof text, "unknown form flag 0x%02X", bytes[22]);
        return text;
    case TSA_E_COUNT:
        std::snprintf(text, sizeof text, "byte 0x%02X at offset %zu is not a count byte", bytes[info.error_offset],
                      info.error_offset);
        return text;
    case TSA_E_PAST_END:
        std::snprintf(text, sizeof text, "token at offset %zu runs past the end", info.error_offset);
        return text;
    case TSA_E_TOO_MANY_PIXELS:
        return kTooManyPixels;
    case TSA_E_NO_SIZE:
        std::snprintf(text, sizeof text,
                      "decodes to %" PRIu32 " pixels, which no size with width byte %u and height byte %u gives",
                      info.pixels, unsigned{info.width_byte}, unsigned{info.height_byte});
        return text;
    default:
        return tsa_strerror(code);
    }
}

[[noreturn]] void ThrowInvalid(int code, const uint8_t* bytes, const tsa_info& info) {
    throw EInvalidPacket(code, ErrorText(code, bytes, info));
}

}  // namespace

PacketForm ReadPacketForm(const uint8_t* bytes, size_t size) {
    tsa_info info;
    const int error = tsa_parse(bytes, size, &info);
    // Only the header is asked about: what is wrong past it is no matter here.
    if (error == TSA_E_NOT_PACKET || error == TSA_E_FORM) ThrowInvalid(error, bytes, info);
    return info.compressed ? PacketForm::Compressed : PacketForm::Raw;
}

DecodedPacket ReadPacket(const uint8_t* bytes, size_t size) {
    tsa_info info;
    if (const int error = tsa_parse(bytes, size, &info); error != 0) ThrowInvalid(error, bytes, info);
    DecodedPacket packet;
    packet.number = info.number;
    packet.widthByte = info.width_byte;
    packet.heightByte = info.height_byte;
    packet.form = info.compressed ? PacketForm::Compressed : PacketForm::Raw;
    packet.words.resize(info.pixels);
    tsa_decode(bytes, size, packet.words.data(), packet.words.size());
    return packet;
}
