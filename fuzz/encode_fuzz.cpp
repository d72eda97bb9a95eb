// The encoder against its own grammar and the packet reader, through
// EncodePacket as the converter calls it, with the one-shot EncodeRuns as
// the reference.
//
// Each input byte picks a colour from a small alphabet, so runs of every
// length (and the run limit) turn up as often as literals. The first byte
// also sets the image's width, so that rows, and the pieces the converter
// takes them in, end anywhere in a run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "convert/convert.h"
#include "image/colour_image.h"
#include "image/image.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The key colour stands for the transparent word, as in a converted image.
    static const uint32_t kAlphabet[4] = {ToColour(0x0000), kKeyColour, ToColour(0x1234), ToColour(0xFFFF)};
    std::vector<uint32_t> colours;
    for (size_t i = 0; i < size; ++i) {
        // The low two bits choose the colour, the rest repeat it 1 to 64 times.
        colours.insert(colours.end(), (data[i] >> 2) + 1u, kAlphabet[data[i] & 3]);
    }
    // Widths 1 to 9000, the last row filled up with the last colour.
    const int width = size == 0 ? 0 : 1 + (data[0] * 37) % 9000;
    if (width > 0) colours.resize((colours.size() + width - 1) / width * width, colours.back());
    std::vector<uint16_t> words;
    for (uint32_t colour : colours) words.push_back(ToStoredWord(colour));
    const size_t n = words.size();

    std::vector<uint8_t> tokens(n * 4);
    const size_t length = EncodeRuns(words.data(), n, tokens.data());
    // The largest stream: 2N + 1 + ceil((N - 1) / 126).
    Check(n == 0 ? length == 0 : length <= 2 * n + 1 + (n - 1 + 125) / 126);

    // The grammar: count bytes 1..126 or 0x82..0xFF; 1 only as the last token;
    // a literal's words each differ from the word after them.
    size_t covered = 0;
    for (size_t at = 0; at < length;) {
        const uint8_t count = tokens[at];
        Check(count != 0 && count != 0x7F && count != 0x80 && count != 0x81);
        if (count < 0x80) {
            Check(count != 1 || at + 3 == length);
            covered += count;
            at += 3;
        } else {
            const size_t literal = 256 - count;
            for (size_t j = 0; j < literal; ++j) {
                Check(covered + j + 1 < n);  // never the last word
                Check(words[covered + j] != words[covered + j + 1]);
            }
            covered += literal;
            at += 1 + literal * 2;
        }
    }
    Check(covered == n);

    // The same stream from the words in slices, sized by the input itself,
    // taken away after each slice as the converter takes them: no slice
    // makes more than MostBytes promised.
    constexpr size_t kLargestSlice = 1 + 255 * 3;
    std::vector<uint8_t> window(3 * (127 + kLargestSlice));
    std::vector<uint8_t> sliced;
    RunEncoder encoder(window.data());
    auto take = [&](size_t promised) {
        Check(encoder.Length() <= promised);
        sliced.insert(sliced.end(), window.begin(), window.begin() + static_cast<long>(encoder.Length()));
        encoder.Restart();
    };
    for (size_t at = 0, i = 0; at < n; ++i) {
        const size_t slice = std::min<size_t>(n - at, 1u + data[i % size] * 3u);
        const size_t promised = encoder.MostBytes(slice);
        encoder.Append(words.data() + at, slice);
        take(promised);
        at += slice;
    }
    const size_t promised = encoder.MostBytes(0);
    encoder.Finish();
    take(promised);
    Check(sliced.size() == length);
    Check(std::equal(sliced.begin(), sliced.end(), tokens.begin()));

    // The tokens read back to the words, whichever form wins below (under
    // the header of the image's size, as the reader wants a size to fit).
    ByteBuffer compressed;
    const auto columns = static_cast<uint32_t>(width);
    WritePacketHeader(compressed, PacketForm::Compressed, 0, columns, columns == 0 ? 0 : static_cast<uint32_t>(n / columns));
    compressed.Write(tokens.data(), length);
    Check(ReadPacket(compressed.Memory(), compressed.Size()).words == words);

    // The same stream again from the image, as the converter makes it, in
    // whichever form is smaller; the packet reads back to the words.
    const ColourImage image(width, colours);
    ByteBuffer packet;
    const PacketForm form = EncodePacket(image, 0, packet);
    const bool smaller = kCompressedHeaderSize + length < kRawHeaderSize + 2 * n;
    Check(form == (smaller ? PacketForm::Compressed : PacketForm::Raw));
    Check(!smaller || (packet.Size() == kCompressedHeaderSize + length &&
                       std::equal(tokens.begin(), tokens.begin() + static_cast<long>(length),
                                  packet.Memory() + kCompressedHeaderSize)));
    Check(ReadPacket(packet.Memory(), packet.Size()).words == words);

    // The picture again with alpha and its colours moved off the levels,
    // made with the alpha threshold and dithering the first byte chooses:
    // the packet reads back to the words the settings make, none the key's.
    if (size == 0) return 0;
    std::vector<uint32_t> shaded(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint32_t noise = static_cast<uint32_t>(i * 2654435761u);
        shaded[i] = (colours[i] ^ (noise & 0x030703)) | (noise & 0xFF000000);
    }
    const ConvertSettings settings = {.alphaThreshold = 1 + data[0] % 255, .dither = (data[0] & 1) != 0};
    const ColourImage withAlpha(width, shaded, true);
    std::vector<uint16_t> expected(shaded.size());
    MakePixelWords(withAlpha, expected.data(), settings);
    Check(std::find(expected.begin(), expected.end(), kKeyColourWord) == expected.end());
    ByteBuffer shadedPacket;
    EncodePacket(withAlpha, 0, shadedPacket, settings);
    Check(ReadPacket(shadedPacket.Memory(), shadedPacket.Size()).words == expected);
    return 0;
}
