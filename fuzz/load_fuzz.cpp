// Any bytes through the whole in-memory path as pixbake takes it: the loader
// (PNG or BMP, as the first bytes say) and EncodePacket, then back through
// the packet reader. The one-shot EncodeRuns over all the words is the
// reference the packet's form and tokens are held to.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "image/png_reader.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"

namespace {

constexpr uint64_t kFuzzPixelLimit = uint64_t{1} << 14;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Claims of huge images are refused the same way at any limit; a low one
// keeps each run fast.
std::unique_ptr<ImageReader> Load(const uint8_t* data, size_t size) {
    if (HasPngSignature(data, size)) {
        auto png = std::make_unique<PngReader>();
        png->LoadFromMemory(data, size, kFuzzPixelLimit);
        return png;
    }
    auto bitmap = std::make_unique<BmpReader>();
    bitmap->LoadFromMemory(data, size, kFuzzPixelLimit);
    return bitmap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<ImageReader> loaded;
    try {
        loaded = Load(data, size);
    } catch (const Exception&) {
        return 0;  // a clean refusal is a fine outcome
    }
    const ImageReader& image = *loaded;
    const size_t width = static_cast<size_t>(image.Width());
    const size_t height = static_cast<size_t>(image.Height());
    const size_t count = width * height;
    Check(count <= kFuzzPixelLimit);

    auto words = std::make_unique_for_overwrite<uint16_t[]>(count);
    try {
        MakePixelWords(image, words.get());
    } catch (const Exception&) {
        return 0;  // damage in a PNG's image data shows once its rows are decoded
    }
    for (size_t i = 0; i < count; ++i) Check(words[i] != kKeyColourWord);
    auto reference = std::make_unique_for_overwrite<uint8_t[]>(count * 4);
    const size_t referenceBytes = EncodeRuns(words.get(), count, reference.get());
    Check(referenceBytes <= count * 4);

    ByteBuffer packet;
    const PacketForm form = EncodePacket(image, 1, packet);

    // The smaller form, raw on a tie, and in the compressed one the
    // reference's tokens.
    const bool compressed = kCompressedHeaderSize + referenceBytes < kRawHeaderSize + count * 2;
    Check(form == (compressed ? PacketForm::Compressed : PacketForm::Raw));
    Check(packet.Size() == (compressed ? kCompressedHeaderSize + referenceBytes : kRawHeaderSize + count * 2));
    Check(!compressed || std::memcmp(packet.Memory() + kCompressedHeaderSize, reference.get(), referenceBytes) == 0);

    const DecodedPacket read = ReadPacket(packet.Memory(), packet.Size());
    Check(read.form == form);
    Check(read.number == 1);
    Check(read.widthByte == static_cast<uint8_t>(width));
    Check(read.heightByte == static_cast<uint8_t>(height));
    Check(read.words.size() == count);
    Check(count == 0 || std::memcmp(read.words.data(), words.get(), count * 2) == 0);
    return 0;
}
