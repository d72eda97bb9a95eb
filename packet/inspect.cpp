// Size candidates and packet facts.
#include "packet/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

std::string SizeText(PacketSize size) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 "x%" PRIu64, size.width, size.height);
    return text;
}

std::string HeaderBytesText(const DecodedPacket& packet) {
    char text[64];
    std::snprintf(text, sizeof text, "width byte %u and height byte %u", unsigned{packet.widthByte},
                  unsigned{packet.heightByte});
    return text;
}

}  // namespace

// A candidate has w <= h or h < w, so it is enough to try the values up to
// the square root on either side: w = widthByte + 256k with w * w <= pixels,
// then h = heightByte + 256k with h * h < pixels (whose w is then wider than
// h, so no candidate is found twice).
std::vector<PacketSize> SizeCandidates(uint8_t widthByte, uint8_t heightByte, uint64_t pixels) {
    std::vector<PacketSize> sizes;
    if (pixels == 0) {
        if (widthByte == 0 && heightByte == 0) sizes.push_back({0, 0});
        return sizes;
    }
    const uint64_t firstWidth = widthByte == 0 ? 256 : widthByte;
    for (uint64_t w = firstWidth; w <= pixels / w; w += 256) {
        if (pixels % w == 0 && (pixels / w) % 256 == heightByte) sizes.push_back({w, pixels / w});
    }
    const uint64_t firstHeight = heightByte == 0 ? 256 : heightByte;
    for (uint64_t h = firstHeight; h < pixels / h; h += 256) {
        if (pixels % h == 0 && (pixels / h) % 256 == widthByte) sizes.push_back({pixels / h, h});
    }
    std::sort(sizes.begin(), sizes.end(),
              [](PacketSize a, PacketSize b) { return a.width < b.width; });
    return sizes;
}

std::string DescribeSizes(const std::vector<PacketSize>& sizes) {
    std::string text;
    for (size_t i = 0; i < sizes.size(); ++i) text += (i ? " or " : "") + SizeText(sizes[i]);
    return text;
}

namespace {

// The candidates, narrowed to the width asked for. Throws as ChooseSize does,
// except for several candidates with no width asked for.
std::vector<PacketSize> NarrowSizes(const DecodedPacket& packet, std::optional<uint64_t> width) {
    const uint64_t pixels = packet.words.size();
    std::vector<PacketSize> sizes = SizeCandidates(packet.widthByte, packet.heightByte, pixels);
    if (sizes.empty()) {
        throw EInvalidPacket("decodes to " + std::to_string(pixels) +
                             " pixels, which no size with " + HeaderBytesText(packet) + " gives");
    }
    if (!width) return sizes;
    for (PacketSize size : sizes) {
        if (size.width == *width) return {size};
    }
    throw ESizeChoice("width " + std::to_string(*width) + " does not fit: " + std::to_string(pixels) +
                      " pixels with " + HeaderBytesText(packet) + " make " + DescribeSizes(sizes));
}

}  // namespace

PacketSize ChooseSize(const DecodedPacket& packet, std::optional<uint64_t> width) {
    const std::vector<PacketSize> sizes = NarrowSizes(packet, width);
    if (sizes.size() > 1)
        throw ESizeChoice("the size is ambiguous: " + DescribeSizes(sizes) + "; choose one with --width");
    return sizes.front();
}

PacketFacts InspectPacket(const DecodedPacket& packet, uint64_t fileSize, std::optional<uint64_t> width) {
    PacketFacts facts;
    facts.sizes = NarrowSizes(packet, width);
    facts.number = packet.number;
    facts.form = packet.form;
    facts.pixels = packet.words.size();
    facts.transparent = static_cast<uint64_t>(
        std::count(packet.words.begin(), packet.words.end(), kTransparentWord));
    facts.fileSize = fileSize;
    if (packet.form == PacketForm::Compressed) {
        facts.otherFormSize = kRawHeaderSize + 2 * facts.pixels;
    } else {
        facts.otherFormSize = kCompressedHeaderSize + MeasureRuns(packet.words.data(), packet.words.size());
    }
    return facts;
}

std::string FormatInfoLine(const std::string& name, const PacketFacts& facts) {
    const bool compressed = facts.form == PacketForm::Compressed;
    const std::string size =
        facts.sizes.size() == 1 ? SizeText(facts.sizes.front()) : "ambiguous size " + DescribeSizes(facts.sizes);
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", %s, %" PRIu64 " pixels, %" PRIu64 " transparent, %" PRIu64 " bytes, %s form %" PRIu64
                  " bytes",
                  compressed ? "compressed" : "raw", facts.pixels, facts.transparent, facts.fileSize,
                  compressed ? "raw" : "compressed", facts.otherFormSize);
    return name + ": packet " + std::to_string(facts.number) + ", " + size + numbers;
}
