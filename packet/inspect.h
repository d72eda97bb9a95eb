// Looking into a packet after the fact: what size it has and what it holds.
// tsatool is built on these; they work on a DecodedPacket from ReadPacket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "platform/errors.h"

// A width and height the packet may have: tsa(5) gives the size rule.
struct PacketSize {
    uint64_t width = 0;
    uint64_t height = 0;
    bool operator==(const PacketSize&) const = default;
};

// All candidates, narrowest first, as tsa.h's tsa_size_at lists them (none
// for more than kMaxPixels pixels, which no packet holds).
std::vector<PacketSize> SizeCandidates(uint8_t widthByte, uint8_t heightByte, uint64_t pixels);

// A packet whose size is ambiguous, or not the width asked for.
class ESizeChoice : public Exception {
public:
    explicit ESizeChoice(const std::string& message) : Exception(message) {}
};

// "256x512" for one size; "256x512 or 512x256" for several.
std::string DescribeSizes(const std::vector<PacketSize>& sizes);

// The size of the packet: the candidate of the given width when one is asked
// for, else the only candidate. Throws EInvalidPacket when there is no
// candidate at all, ESizeChoice when the width asked for is not one of them
// or when there are several and none was asked for.
PacketSize ChooseSize(const DecodedPacket& packet, std::optional<uint64_t> width);

// What `tsatool info` reports about one packet.
struct PacketFacts {
    int32_t number = 0;
    PacketForm form = PacketForm::Raw;
    std::vector<PacketSize> sizes;  // the candidates; empty only for an error
    uint64_t pixels = 0;
    uint64_t transparent = 0;  // words equal to kTransparentWord
    uint64_t fileSize = 0;
    uint64_t otherFormSize = 0;  // the same pixels in the other form
};

// Throws like ChooseSize, except that several candidates are no error: they
// are all kept in sizes (and narrowed to the one of the width asked for).
PacketFacts InspectPacket(const DecodedPacket& packet, uint64_t fileSize, std::optional<uint64_t> width);

// "NAME: packet 5, 16x16, compressed, 256 pixels, 40 transparent, 180 bytes,
// raw form 536 bytes". The size is "ambiguous size 256x512 or 512x256" when
// there are several candidates.
std::string FormatInfoLine(const std::string& name, const PacketFacts& facts);

// The same facts as one JSON object, for scripts (`tsatool info --json`):
// {"file":"a.tsa","number":5,"form":"compressed","width":16,"height":16,
// "pixels":256,"transparent":40,"bytes":180,"other_form_bytes":536}, with
// "sizes":[[256,512],[512,256]] in place of width and height when there are
// several candidates. The name is a JSON string: '"', '\\' and control
// characters escaped, UTF-8 kept, and each byte that is no part of a UTF-8
// character (a file name may hold any bytes) given as \ufffd.
std::string FormatInfoJson(const std::string& name, const PacketFacts& facts);

