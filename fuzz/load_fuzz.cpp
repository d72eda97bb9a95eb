// Any bytes through the whole path as pixbake takes it: the loader (PNG or
// BMP, as the first bytes say) and EncodePacket, then back through the packet
// reader. The one-shot EncodeRuns over all the words is the reference the
// packet's form and tokens are held to. A BMP is loaded from a file too,
// through InputFile, its rows read in small blocks as they are asked for, and
// must give the colours, or the error, that the bytes in memory give.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "convert/convert.h"
#include "image/bmp_reader.h"
#include "image/png_reader.h"
#include "packet/packet.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "platform/input_file.h"
#include "tsa.h"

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

// Every row's colours, or the message of the first error; one row read
// backward, as a packet's last row may be.
std::vector<uint32_t> ColoursOrError(const ImageReader& image, std::string& error) {
    const size_t width = static_cast<size_t>(image.Width());
    std::vector<uint32_t> colours(width * static_cast<size_t>(image.Height()));
    try {
        for (int y = 0; y < image.Height(); ++y) image.ReadRow(y, 0, width, colours.data() + y * width);
        if (width > 1 && image.Height() > 0) image.ReadRow(0, width - 1, 1, colours.data() + width - 1);
    } catch (const Exception& e) {
        error = e.Message();
    }
    return colours;
}

#ifdef __linux__
// The bytes as a file: a memory file, rewritten for each input, opened by its
// path like any other.
std::string AsFile(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("load_fuzz", MFD_CLOEXEC);
    Check(fd >= 0);
    Check(ftruncate(fd, 0) == 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        Check(n > 0);
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// A BMP that loaded from memory, from the file, in blocks of a few bytes to
// a few hundred (the size picks them), the next one read ahead meanwhile.
void CheckFileLikeMemory(const ImageReader& fromMemory, const uint8_t* data, size_t size) {
    auto file = std::make_unique<InputFile>(ReadingAhead::Yes);
    file->Open(AsFile(data, size));
    BmpReader fromFile;
    fromFile.LoadFromFile(std::move(file), 1 + size % 300);
    Check(fromFile.Width() == fromMemory.Width() && fromFile.Height() == fromMemory.Height());
    Check(fromFile.HasAlpha() == fromMemory.HasAlpha());
    std::string memoryError, fileError;
    const std::vector<uint32_t> expected = ColoursOrError(fromMemory, memoryError);
    const std::vector<uint32_t> got = ColoursOrError(fromFile, fileError);
    Check(fileError == memoryError);
    Check(!memoryError.empty() || got == expected);
}
#else
void CheckFileLikeMemory(const ImageReader&, const uint8_t*, size_t) {}  // fuzzing runs on Linux
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<ImageReader> loaded;
    try {
        loaded = Load(data, size);
    } catch (const Exception&) {
        return 0;  // a clean refusal is a fine outcome
    }
    const ImageReader& image = *loaded;
    if (!HasPngSignature(data, size)) CheckFileLikeMemory(image, data, size);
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

    if (count == 0) {
        // No pixels, yet a side (0 x 2): no size of the reader's gives the
        // image back, and it says so.
        try {
            ReadPacket(packet.Memory(), packet.Size());
        } catch (const EInvalidPacket& e) {
            Check(e.Code() == TSA_E_NO_SIZE);
            Check(ReadPacketForm(packet.Memory(), packet.Size()) == form);
            return 0;
        }
    }
    const DecodedPacket read = ReadPacket(packet.Memory(), packet.Size());
    Check(read.form == form);
    Check(read.number == 1);
    Check(read.widthByte == static_cast<uint8_t>(width));
    Check(read.heightByte == static_cast<uint8_t>(height));
    Check(read.words.size() == count);
    Check(count == 0 || std::memcmp(read.words.data(), words.get(), count * 2) == 0);
    return 0;
}
