// Size candidates and packet facts.
#include "packet/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// Formats a size as width, a lowercase x, then height, so a 4 by 5 size reads "4x5".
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

// Lists every width and height pair that the two header bytes allow for the given pixel count, in
// the order tsa_size_at reports them.
std::vector<PacketSize> SizeCandidates(uint8_t widthByte, uint8_t heightByte, uint64_t pixels) {
    std::vector<PacketSize> sizes;
    // Counts above kMaxPixels give no candidates, and the check comes before pixels is narrowed to
    // 32 bits.
    if (pixels > kMaxPixels) return sizes;
    tsa_info info{};
    info.width_byte = widthByte;
    info.height_byte = heightByte;
    info.pixels = static_cast<uint32_t>(pixels);
    // This first call, with index 0 and null outputs, is used only for the number of candidates;
    // each index is then asked again to fill in its width and height.
    const int count = tsa_size_at(&info, 0, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        uint32_t width = 0, height = 0;
        tsa_size_at(&info, static_cast<uint32_t>(i), &width, &height);
        sizes.push_back({width, height});
    }
    return sizes;
}

// Joins the sizes with " or ", so two candidates read "2x10 or 10x2"; no candidates give an empty
// string.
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
    if (sizes.empty()) {  // only in a packet put together by hand: ReadPacket refuses these
        throw EInvalidPacket(TSA_E_NO_SIZE, "decodes to " + std::to_string(pixels) +
                             " pixels, which no size with " + HeaderBytesText(packet) + " gives");
    }
    // With no width asked for, every candidate comes back, possibly several: ChooseSize refuses
    // that case, while InspectPacket keeps them all to report.
    if (!width) return sizes;
    for (PacketSize size : sizes) {
        // The first candidate whose width matches wins, and the result holds just that one size.
        if (size.width == *width) return {size};
    }
    throw ESizeChoice("width " + std::to_string(*width) + " does not fit: " + std::to_string(pixels) +
                      " pixels with " + HeaderBytesText(packet) + " make " + DescribeSizes(sizes));
}

}  // namespace

// Gives the one size a packet can have, throwing ESizeChoice when the asked width matches no
// candidate or when several remain with no width asked for.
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
    // Counts the pixels whose word equals kTransparentWord.
    facts.transparent = static_cast<uint64_t>(
        std::count(packet.words.begin(), packet.words.end(), kTransparentWord));
    facts.fileSize = fileSize;
    // otherFormSize is what the packet would take in the form it is not in: a compressed packet of
    // 100 pixels would take kRawHeaderSize plus 200 bytes as raw, two bytes per pixel, while a raw
    // one is measured by MeasureRuns over its words.
    if (packet.form == PacketForm::Compressed) {
        facts.otherFormSize = kRawHeaderSize + 2 * facts.pixels;
    } else {
        facts.otherFormSize = kCompressedHeaderSize + MeasureRuns(packet.words.data(), packet.words.size());
    }
    return facts;
}

std::string FormatInfoLine(const std::string& name, const PacketFacts& facts) {
    const bool compressed = facts.form == PacketForm::Compressed;
    // One size prints plainly as "4x5"; several print as "ambiguous size 2x10 or 10x2".
    const std::string size =
        facts.sizes.size() == 1 ? SizeText(facts.sizes.front()) : "ambiguous size " + DescribeSizes(facts.sizes);
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", %s, %" PRIu64 " pixels, %" PRIu64 " transparent, %" PRIu64 " bytes, %s form %" PRIu64
                  " bytes",
                  compressed ? "compressed" : "raw", facts.pixels, facts.transparent, facts.fileSize,
                  compressed ? "raw" : "compressed", facts.otherFormSize);
    // Produces a line such as "a.pkt: packet 3, 4x5, compressed, 20 pixels, 2 transparent, 31
    // bytes, raw form 44 bytes", where the last figure is the size in the other form.
    return name + ": packet " + std::to_string(facts.number) + ", " + size + numbers;
}

namespace {

// The length of the UTF-8 character at text[i], 0 when no well-formed one
// starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8CharacterLength(const std::string& text, size_t i) {
    // Bytes past the end read as 0, which fails every continuation range below, so a sequence cut
    // short by the end of the text gives 0.
    const auto byte = [&](size_t at) { return at < text.size() ? static_cast<uint8_t>(text[at]) : 0u; };
    const unsigned lead = byte(i);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // below: overlong
        if (lead == 0xED) high = 0x9F;  // above: the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // below: overlong
        if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            const size_t length = Utf8CharacterLength(text, i);
            json += length ? text.substr(i, length) : "\\ufffd";
            i += length ? length : 1;
            continue;
        }
        ++i;
        switch (c) {
            case '"': json += "\\\""; break;
            case '\\': json += "\\\\"; break;
            case '\b': json += "\\b"; break;
            case '\f': json += "\\f"; break;
            case '\n': json += "\\n"; break;
            case '\r': json += "\\r"; break;
            case '\t': json += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned{c});
                    json += escaped;
                } else {
                    json += static_cast<char>(c);
                }
        }
    }
    return json + "\"";
}

}  // namespace

std::string FormatInfoJson(const std::string& name, const PacketFacts& facts) {
    std::string size;
    // One size gives separate width and height fields; otherwise the candidates are listed as
    // pairs, for example "sizes":[[2,10],[10,2]].
    if (facts.sizes.size() == 1) {
        size = "\"width\":" + std::to_string(facts.sizes.front().width) +
               ",\"height\":" + std::to_string(facts.sizes.front().height);
    } else {
        size = "\"sizes\":[";
        for (size_t i = 0; i < facts.sizes.size(); ++i)
            size += (i ? ",[" : "[") + std::to_string(facts.sizes[i].width) + "," +
                    std::to_string(facts.sizes[i].height) + "]";
        size += "]";
    }
    return "{\"file\":" + JsonString(name) + ",\"number\":" + std::to_string(facts.number) + ",\"form\":\"" +
           (facts.form == PacketForm::Compressed ? "compressed" : "raw") + "\"," + size +
           ",\"pixels\":" + std::to_string(facts.pixels) + ",\"transparent\":" + std::to_string(facts.transparent) +
           ",\"bytes\":" + std::to_string(facts.fileSize) +
           ",\"other_form_bytes\":" + std::to_string(facts.otherFormSize) + "}";
}
