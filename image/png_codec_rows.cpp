// Rows in a decoder's pixel format turned back into stored PNG rows.
#include "image/png_codec_rows.h"

#include <string>

#include "platform/errors.h"

namespace {

// The stored channels of each colour type, as png_samples.cpp lays them out.
const char* StoredChannels(int colourType) {
    // Colour type 6 takes the default.
    switch (colourType) {
        case 0: return "Y";
        case 2: return "RGB";
        case 3: return "I";
        case 4: return "YA";
        default: return "RGBA";
    }
}

std::string DescribeStored(const PngLayout& layout) {
    // Indexed by colour type, so that 16-bit type 6 reads "16-bit RGB + alpha".
    static const char* const kNames[] = {"grey", "", "RGB", "palette", "grey + alpha", "", "RGB + alpha"};
    return std::to_string(layout.bitDepth) + "-bit " + kNames[layout.colourType];
}

[[noreturn]] void Refuse(const PngLayout& layout, const CodecPixelFormat& format) {
    throw EInvalidGraphic(GraphicCause::UnsupportedDepth,
                          "PNG image is not supported (the system's decoder gives its pixels in " +
                              std::string(format.name) + " for " + DescribeStored(layout) + ")");
}

}  // namespace

CodecRowRecipe MakeCodecRowRecipe(const PngLayout& layout, const CodecPixelFormat& format) {
    const std::string codec = format.channels, stored = StoredChannels(layout.colourType);
    // A format whose samples differ in width from the file's, such as 8-bit samples for a 16-bit
    // image, cannot give the stored values back.
    if (format.sampleBits != layout.bitDepth) Refuse(layout, format);
    CodecRowRecipe recipe;
    // Same channels in the same order at 8 bits or fewer means the bytes already match; 16-bit
    // samples still need their bytes swapped.
    if (codec == stored && layout.bitDepth <= 8) {
        recipe.asStored = true;
        recipe.codecRowBytes = PngRowBytes(layout);
        return recipe;
    }
    // Samples narrower than a byte share bytes, so they cannot be reordered channel by channel.
    if (layout.bitDepth < 8) Refuse(layout, format);  // packed samples are taken only as they are
    recipe.sampleBytes = static_cast<size_t>(layout.bitDepth / 8);
    recipe.codecPixelBytes = codec.size() * recipe.sampleBytes;
    // Grey + alpha at 16 bits widened to RGBA: 2-byte samples, 8 bytes a pixel, 80 bytes for a row
    // 10 wide.
    recipe.codecRowBytes = size_t{layout.width} * recipe.codecPixelBytes;
    recipe.storedChannels = stored.size();
    for (size_t c = 0; c < stored.size(); ++c) {
        // Grey handed over as colour has it in every colour channel.
        size_t at = codec.find(stored[c]);
        // Grey widened to colour is equal in R, G and B, so G serves.
        if (at == std::string::npos && stored[c] == 'Y') at = codec.find('G');
        if (at == std::string::npos) Refuse(layout, format);
        // A channel index, not a byte offset: CodecRowToStored scales it by the sample size.
        recipe.from[c] = at;
    }
    return recipe;
}

void CodecRowToStored(const CodecRowRecipe& recipe, const uint8_t* codec, size_t width, uint8_t* stored) {
    const size_t channels = recipe.storedChannels, step = recipe.codecPixelBytes;
    if (recipe.sampleBytes == 1) {
        for (size_t x = 0; x < width; ++x, codec += step, stored += channels)
            for (size_t c = 0; c < channels; ++c) stored[c] = codec[recipe.from[c]];
        return;
    }
    // Each stored pixel takes 2 bytes for each of its channels.
    for (size_t x = 0; x < width; ++x, codec += step, stored += 2 * channels) {
        for (size_t c = 0; c < channels; ++c) {
            const uint8_t* sample = codec + 2 * recipe.from[c];
            // A sample with bytes 0x34 0x12 (0x1234) is stored as 0x12 0x34.
            stored[2 * c] = sample[1];  // little-endian to big-endian
            stored[2 * c + 1] = sample[0];
        }
    }
}
