// The PNG decoder behind PngReader on Windows, built on the system's codecs
// (the Windows Imaging Component), which need no DLL beside the .exe.
//
// Every system must give the same words for the same file, so the codecs do
// only what is the same everywhere: inflating and unfiltering the image
// data, and putting interlaced passes together. Everything that decides a
// colour is ours:
//
//   - The chunks are walked here, as libspng walks them on the other
//     systems: the signature; IHDR, checked field by field; PLTE; tRNS; the
//     order of the chunks; the checksum of every critical chunk. A bad
//     ancillary chunk is skipped (a tRNS of the wrong length, or with a bad
//     checksum, gives no transparency); other ancillary chunks are skipped
//     unread. Reading ends with IEND.
//   - The codecs get a PNG of our making in memory: the signature, IHDR, the
//     PLTE of a palette image, the IDAT chunks and an IEND, nothing else. So
//     no gamma, colour profile, significant bits, background or transparency
//     can change what they decode, and they keep each image in its own
//     pixel format instead of converting one with tRNS to RGB + alpha.
//   - The codecs hand over the samples at full depth in their pixel format
//     for the image, which png_codec_rows.h turns back into the stored row
//     of png_samples.h (samples big-endian, narrower ones packed from the
//     high bit); then PngRowToColours applies the colour rules. The codecs'
//     formats:
//
//       stored (PNG)              codec's format      turned back by
//       grey 1, 2, 4, 8 bits      BlackWhite, 2bppGray, 4bppGray, 8bppGray: as stored
//       grey 16                   16bppGray            swapping each sample's bytes
//       palette 1, 2, 4, 8 bits   1/2/4/8bppIndexed    as stored
//       RGB 8                     24bppBGR             taking R, G, B in that order
//       RGB 16                    48bppRGB             swapping bytes
//       grey + alpha 8            32bppBGRA            grey from G, alpha from A
//       grey + alpha 16           64bppRGBA            the same, bytes swapped
//       RGB + alpha 8             32bppBGRA            taking R, G, B, A
//       RGB + alpha 16            64bppRGBA            swapping bytes
//
//     Any other format of the same sample depth whose channels hold the
//     stored ones (RGB as 24bppRGB, say) is turned back the same way. A
//     codec that gives samples of another depth, or a size other than the
//     header's, is refused, never guessed at.
//
// Errors: a file that ends before its IEND chunk does is EReadError, like a
// cut-off BMP. A fault the walk finds is EInvalidGraphic "PNG image is not
// valid (...)" with libspng's words for it, so that both systems say the
// same; one the codecs find carries their reason and its error number. The
// width and height are checked against the pixel limit as soon as IHDR is
// read, before anything that goes with the image's size exists.
//
// Storage: the compressed data is held in memory for the codecs, which
// decode into storage of their own (Wine's codecs: the whole image in their
// format; Windows' own, as the rows are asked for). Rows are copied out of
// them a block of about 1 MiB at a time and turned back one row at a time.
// Any row may be asked for in any order.
//
// A load that fails leaves the previous image as it was. ReadRow of a row
// that does not exist throws std::out_of_range: that is the caller's
// mistake, not the file's.
#include "image/png_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/png_codec_rows.h"
#include "image/png_samples.h"
#include "image/wic.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "platform/input_file.h"

namespace {

// Rows are copied from the codecs in blocks of about this many bytes.
constexpr size_t kBlockBytes = size_t{1} << 20;
// An IDAT chunk is read in pieces of at most this size.
constexpr size_t kPieceBytes = size_t{1} << 20;
// The PNG format's own limit on a chunk's length and on a side, 2^31 - 1.
constexpr uint32_t kMaxPngLength = 0x7FFFFFFF;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// IEND: length 0, its type and that type's checksum.
constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// ------------------------------------------------------------ the chunks --

uint32_t ReadBe32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The chunks' checksum: CRC-32 (polynomial 0xEDB88320, reflected), over a
// chunk's type and data.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Running: start from 0xFFFFFFFF, feed bytes, and the checksum is the result
// with every bit flipped.
uint32_t FeedCrc(uint32_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void Refuse(const std::string& reason, GraphicCause cause = GraphicCause::MalformedData) {
    throw EInvalidGraphic(cause, InvalidPngMessage(reason));
}

// The bytes of a PNG, from a file or from memory, taken in order from the
// start: a pipe is never asked to go back.
class PngBytes {
public:
    explicit PngBytes(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}
    PngBytes(const uint8_t* bytes, size_t size) : memory_(bytes), size_(size) {}

    // The `count` bytes from `offset` on, good until the next call; throws
    // EReadError when the PNG ends before them.
    const uint8_t* Take(uint64_t offset, size_t count) {
        if (!file_) {
            if (offset > size_ || count > size_ - offset) throw EReadError(kMsgStreamRead);
            return memory_ + offset;
        }
        if (file_->Read(offset, count) < count) throw EReadError(kMsgStreamRead);
        return file_->Data();
    }

private:
    std::unique_ptr<InputFile> file_;
    const uint8_t* memory_ = nullptr;
    size_t size_ = 0;
};

// What the walk gives: the layout of the rows and the PNG for the codecs.
struct WalkedPng {
    PngLayout layout;
    ByteBuffer forCodecs;
};

// A chunk's length and type, the 8 bytes in front of its data.
struct ChunkHead {
    uint32_t length = 0;
    uint8_t type[4] = {};

    bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
    // Bit 5 of the first letter: lower case for an ancillary chunk.
    bool IsCritical() const { return (type[0] & 0x20) == 0; }
};

// Walks the chunks of a PNG, as described at the top of this file. Every
// chunk is read from its start at at_, which then moves past it.
class ChunkWalk {
public:
    ChunkWalk(PngBytes& bytes, uint64_t maxPixels, WalkedPng& out) : bytes_(bytes), maxPixels_(maxPixels), out_(out) {}

    void Run() {
        if (std::memcmp(bytes_.Take(0, 8), kSignature, 8) != 0) Refuse("invalid signature", GraphicCause::NotAnImage);
        out_.forCodecs.Write(kSignature, 8);
        at_ = 8;
        ReadHeader();
        ChunkHead chunk;
        while (!(chunk = ReadHead()).Is("IDAT")) ReadChunkBeforeData(chunk);
        if (out_.layout.colourType == 3) {
            if (out_.layout.paletteSize == 0) Refuse("missing PLTE for indexed image");
            WritePalette();
        }
        do {
            CopyImageData(chunk);
        } while ((chunk = ReadHead()).Is("IDAT"));
        while (!chunk.Is("IEND")) {
            ReadChunkAfterData(chunk);
            chunk = ReadHead();
        }
        if (chunk.length != 0) Refuse("invalid chunk length");
        std::vector<uint8_t> none;
        TakeData(chunk, none);
        out_.forCodecs.Write(kIend, sizeof kIend);
    }

private:
    ChunkHead ReadHead() {
        const uint8_t* bytes = bytes_.Take(at_, 8);
        ChunkHead chunk;
        chunk.length = ReadBe32(bytes);
        std::memcpy(chunk.type, bytes + 4, 4);
        if (chunk.length > kMaxPngLength) Refuse("chunk exceeds maximum standard length");
        if (!std::all_of(chunk.type, chunk.type + 4, IsLetter)) Refuse("invalid chunk type");
        return chunk;
    }

    void Skip(const ChunkHead& chunk) { at_ += 12 + uint64_t{chunk.length}; }

    // The chunk's data, its checksum checked: false (and the data not to be
    // used) when it is wrong in an ancillary chunk, which is then skipped.
    bool TakeData(const ChunkHead& chunk, std::vector<uint8_t>& data) {
        const uint8_t* bytes = bytes_.Take(at_ + 8, size_t{chunk.length} + 4);
        data.assign(bytes, bytes + chunk.length);
        const uint32_t stored = ReadBe32(bytes + chunk.length);
        Skip(chunk);
        if (~FeedCrc(FeedCrc(0xFFFFFFFF, chunk.type, 4), data.data(), data.size()) == stored) return true;
        if (chunk.IsCritical()) Refuse("invalid chunk checksum");
        return false;
    }

    // IHDR: first, 13 bytes, each field one the format allows; then the
    // pixel limit, before anything of the image's size exists; then the
    // checksum.
    void ReadHeader() {
        const uint8_t* head = bytes_.Take(at_, 8);
        if (ReadBe32(head) != 13) Refuse("invalid IHDR chunk size");
        if (std::memcmp(head + 4, "IHDR", 4) != 0) Refuse("missing IHDR chunk");
        std::array<uint8_t, 25> chunk;
        const uint8_t* bytes = bytes_.Take(at_, chunk.size());
        std::copy(bytes, bytes + chunk.size(), chunk.begin());
        const uint8_t* data = chunk.data() + 8;
        PngLayout& layout = out_.layout;
        layout.width = ReadBe32(data);
        layout.height = ReadBe32(data + 4);
        layout.bitDepth = data[8];
        layout.colourType = data[9];
        if (layout.width == 0 || layout.width > kMaxPngLength) Refuse("invalid image width");
        if (layout.height == 0 || layout.height > kMaxPngLength) Refuse("invalid image height");
        CheckDepth(layout.colourType, layout.bitDepth);
        if (data[10] != 0) Refuse("invalid compression method");
        if (data[11] != 0) Refuse("invalid filter method");
        if (data[12] > 1) Refuse("invalid interlace method");
        layout.interlaced = data[12] == 1;
        if (uint64_t{layout.width} * layout.height > maxPixels_) {
            throw EInvalidGraphic(GraphicCause::TooLarge,
                                  TooLargeMessage("PNG", layout.width, layout.height, maxPixels_));
        }
        if (~FeedCrc(0xFFFFFFFF, chunk.data() + 4, 17) != ReadBe32(chunk.data() + 21)) Refuse("invalid chunk checksum");
        out_.forCodecs.Write(chunk.data(), chunk.size());
        at_ += chunk.size();
    }

    static void CheckDepth(int colourType, int depth) {
        switch (colourType) {
            case 0:
                if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) Refuse("invalid bit depth");
                break;
            case 3:
                if (depth != 1 && depth != 2 && depth != 4 && depth != 8) Refuse("invalid bit depth");
                break;
            case 2:
            case 4:
            case 6:
                if (depth != 8 && depth != 16) Refuse("invalid bit depth");
                break;
            default: Refuse("invalid color type");
        }
    }

    // A chunk between IHDR and the image data.
    void ReadChunkBeforeData(const ChunkHead& chunk) {
        if (chunk.Is("PLTE")) return ReadPalette(chunk, true);
        if (chunk.Is("tRNS")) return ReadTransparency(chunk);
        if (chunk.Is("IHDR") || chunk.Is("IEND")) Refuse("invalid chunk position");
        if (chunk.IsCritical()) Refuse("unknown critical chunk");
        // A background colour of the right length, in an image without a
        // palette of its own, ends the place for a suggested palette.
        const int colourType = out_.layout.colourType;
        if (chunk.Is("bKGD") && colourType != 3 && chunk.length == (colourType == 0 || colourType == 4 ? 2u : 6u))
            paletteClosed_ = true;
        Skip(chunk);  // unread
    }

    // A chunk between the image data and IEND: ancillary chunks have no say
    // any more and are skipped unread.
    void ReadChunkAfterData(const ChunkHead& chunk) {
        if (chunk.Is("PLTE")) return ReadPalette(chunk, false);
        if (chunk.Is("IDAT") || chunk.Is("IHDR")) Refuse("invalid chunk position");
        if (chunk.IsCritical()) Refuse("unknown critical chunk");
        Skip(chunk);
    }

    // PLTE: 1 to 256 entries, no more than the depth can index in a palette
    // image, before tRNS and bKGD. A second one replaces the first; one after
    // the image data is checked but not used (`use`). The entries are opaque
    // until tRNS says otherwise.
    void ReadPalette(const ChunkHead& chunk, bool use) {
        if (paletteClosed_ || trnsSeen_) Refuse("invalid chunk position");
        PngLayout& layout = out_.layout;
        const uint32_t entries = chunk.length / 3;
        if (chunk.length == 0 || chunk.length % 3 != 0 || entries > 256 ||
            (layout.colourType == 3 && entries > (1u << layout.bitDepth)))
            Refuse("invalid chunk length");
        std::vector<uint8_t> data;
        TakeData(chunk, data);
        if (!use) return;
        layout.paletteSize = static_cast<int>(entries);
        for (uint32_t i = 0; i < entries; ++i)
            layout.palette[i] = uint32_t{data[3 * i]} | uint32_t{data[3 * i + 1]} << 8 |
                                uint32_t{data[3 * i + 2]} << 16 | 0xFF000000u;
    }

    // tRNS: the first one of the right length for the colour type counts,
    // unless its checksum is wrong; anything else about it is skipped.
    void ReadTransparency(const ChunkHead& chunk) {
        PngLayout& layout = out_.layout;
        const int colourType = layout.colourType;
        const uint32_t length = chunk.length;
        const bool fits = length != 0 && (colourType == 0   ? length == 2
                                          : colourType == 2 ? length == 6
                                          : colourType == 3 ? length <= static_cast<uint32_t>(layout.paletteSize)
                                                            : false);
        if (trnsSeen_ || !fits) return Skip(chunk);
        trnsSeen_ = true;
        std::vector<uint8_t> data;
        if (!TakeData(chunk, data)) return;
        const auto sample = [&](size_t i) { return static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]); };
        if (colourType == 3) {
            for (uint32_t i = 0; i < length; ++i)
                layout.palette[i] = (layout.palette[i] & 0x00FFFFFF) | uint32_t{data[i]} << 24;
        } else {
            layout.hasKey = true;
            if (colourType == 0) {
                layout.keyGrey = sample(0);
            } else {
                layout.keyRed = sample(0);
                layout.keyGreen = sample(1);
                layout.keyBlue = sample(2);
            }
        }
    }

    // The palette as the codecs need it to decode indices, without alpha.
    void WritePalette() {
        const PngLayout& layout = out_.layout;
        const uint32_t length = 3 * static_cast<uint32_t>(layout.paletteSize);
        uint8_t chunk[8 + 768 + 4] = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                      'P', 'L', 'T', 'E'};
        for (int i = 0; i < layout.paletteSize; ++i)
            for (int c = 0; c < 3; ++c) chunk[8 + 3 * i + c] = static_cast<uint8_t>(layout.palette[i] >> 8 * c);
        const uint32_t crc = ~FeedCrc(0xFFFFFFFF, chunk + 4, 4 + length);
        for (int i = 0; i < 4; ++i) chunk[8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        out_.forCodecs.Write(chunk, 12 + length);
    }

    // An IDAT chunk, copied whole once its checksum is right; a large one
    // is read a piece at a time.
    void CopyImageData(const ChunkHead& chunk) {
        out_.forCodecs.Write(bytes_.Take(at_, 8), 8);
        uint32_t crc = FeedCrc(0xFFFFFFFF, chunk.type, 4);
        for (uint32_t done = 0; done < chunk.length;) {
            const size_t piece = std::min<size_t>(kPieceBytes, chunk.length - done);
            const uint8_t* data = bytes_.Take(at_ + 8 + done, piece);
            crc = FeedCrc(crc, data, piece);
            out_.forCodecs.Write(data, piece);
            done += static_cast<uint32_t>(piece);
        }
        const uint8_t* stored = bytes_.Take(at_ + 8 + chunk.length, 4);
        if (~crc != ReadBe32(stored)) Refuse("invalid chunk checksum");
        out_.forCodecs.Write(stored, 4);
        Skip(chunk);
    }

    PngBytes& bytes_;
    uint64_t maxPixels_;
    WalkedPng& out_;
    uint64_t at_ = 0;             // where the next chunk starts
    bool trnsSeen_ = false;       // a tRNS of the right length came
    bool paletteClosed_ = false;  // a bKGD came: no PLTE may follow
};

// ------------------------------------------------------ the codecs' rows --

// The pixel formats the codecs may hand over, as png_codec_rows.h takes them.
struct CodecFormat {
    const GUID* guid;
    CodecPixelFormat pixels;
};

const CodecFormat kCodecFormats[] = {
    {&GUID_WICPixelFormatBlackWhite, {"BlackWhite", "Y", 1}},
    {&GUID_WICPixelFormat2bppGray, {"2bppGray", "Y", 2}},
    {&GUID_WICPixelFormat4bppGray, {"4bppGray", "Y", 4}},
    {&GUID_WICPixelFormat8bppGray, {"8bppGray", "Y", 8}},
    {&GUID_WICPixelFormat16bppGray, {"16bppGray", "Y", 16}},
    {&GUID_WICPixelFormat1bppIndexed, {"1bppIndexed", "I", 1}},
    {&GUID_WICPixelFormat2bppIndexed, {"2bppIndexed", "I", 2}},
    {&GUID_WICPixelFormat4bppIndexed, {"4bppIndexed", "I", 4}},
    {&GUID_WICPixelFormat8bppIndexed, {"8bppIndexed", "I", 8}},
    {&GUID_WICPixelFormat24bppBGR, {"24bppBGR", "BGR", 8}},
    {&GUID_WICPixelFormat24bppRGB, {"24bppRGB", "RGB", 8}},
    {&GUID_WICPixelFormat32bppBGRA, {"32bppBGRA", "BGRA", 8}},
    {&GUID_WICPixelFormat32bppRGBA, {"32bppRGBA", "RGBA", 8}},
    {&GUID_WICPixelFormat48bppRGB, {"48bppRGB", "RGB", 16}},
    {&GUID_WICPixelFormat48bppBGR, {"48bppBGR", "BGR", 16}},
    {&GUID_WICPixelFormat64bppRGBA, {"64bppRGBA", "RGBA", 16}},
    {&GUID_WICPixelFormat64bppBGRA, {"64bppBGRA", "BGRA", 16}},
};

CodecRowRecipe MakeRecipe(const PngLayout& layout, const WICPixelFormatGUID& guid) {
    for (const CodecFormat& known : kCodecFormats)
        if (IsEqualGUID(*known.guid, guid)) return MakeCodecRowRecipe(layout, known.pixels);
    return MakeCodecRowRecipe(layout, {"a format unknown here", "", 0});  // refused
}

[[noreturn]] void RefuseDecoding(HRESULT result) {
    if (result == E_OUTOFMEMORY) throw std::bad_alloc();
    Refuse("the system's decoder failed: " + WicErrorText(result));
}

void CheckDecoding(HRESULT result) {
    if (FAILED(result)) RefuseDecoding(result);
}

}  // namespace

// The codecs' decoder of the PNG and the rows copied out of it. Members are
// released in reverse order: the session, which everything else comes from,
// goes last.
struct PngReader::Decoder {
    WicSession codecs;
    WalkedPng png;  // the layout, and the bytes the codecs read
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> imageDecoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    CodecRowRecipe recipe;

    // The block of rows copied last, [blockFirst, blockFirst + blockRows).
    ByteBuffer block;
    int blockFirst = -1;
    int blockRows = 0;
    // A stored row made from the codec's, when its format is not the stored one.
    ByteBuffer storedRow;
    int storedRowAtHand = -1;

    void Load(PngBytes& bytes, uint64_t maxPixels);
    const uint8_t* StoredRow(int y);

private:
    void OpenDecoder();
    void CopyBlock(int first);
};

void PngReader::Decoder::Load(PngBytes& bytes, uint64_t maxPixels) {
    ChunkWalk(bytes, maxPixels, png).Run();
    OpenDecoder();
    StoredRow(0);  // the top row decoded now: a fault in the data shows at once
}

void PngReader::Decoder::OpenDecoder() {
    const PngLayout& layout = png.layout;
    if (png.forCodecs.Size() > 0xFFFFFFFF) Refuse("more image data than the system's decoder takes");
    IWICImagingFactory* factory = codecs.Factory();
    CheckDecoding(factory->CreateStream(stream.GetAddressOf()));
    CheckDecoding(stream->InitializeFromMemory(png.forCodecs.Memory(), static_cast<DWORD>(png.forCodecs.Size())));
    CheckDecoding(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, imageDecoder.GetAddressOf()));
    CheckDecoding(imageDecoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand));
    CheckDecoding(imageDecoder->GetFrame(0, frame.GetAddressOf()));

    UINT width = 0, height = 0;
    CheckDecoding(frame->GetSize(&width, &height));
    if (width != layout.width || height != layout.height)
        Refuse("the system's decoder gives " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    WICPixelFormatGUID format;
    CheckDecoding(frame->GetPixelFormat(&format));
    recipe = MakeRecipe(layout, format);

    // Below 2^31: at most 2^28 pixels of at most 8 bytes.
    const size_t rows = std::clamp<size_t>(kBlockBytes / recipe.codecRowBytes, 1, layout.height);
    blockRows = static_cast<int>(rows);
    block.SetSize(rows * recipe.codecRowBytes);
    if (!recipe.asStored) storedRow.SetSize(PngRowBytes(layout));
}

void PngReader::Decoder::CopyBlock(int first) {
    const int rows = std::min(blockRows, static_cast<int>(png.layout.height) - first);
    const WICRect rect = {0, first, static_cast<INT>(png.layout.width), rows};
    blockFirst = -1;  // until the copy has succeeded
    const size_t stride = recipe.codecRowBytes;
    const auto size = static_cast<UINT>(static_cast<size_t>(rows) * stride);
    CheckDecoding(frame->CopyPixels(&rect, static_cast<UINT>(stride), size, block.Memory()));
    blockFirst = first;
}

const uint8_t* PngReader::Decoder::StoredRow(int y) {
    if (blockFirst < 0 || y < blockFirst || y >= blockFirst + blockRows) {
        storedRowAtHand = -1;
        CopyBlock(y);
    }
    const uint8_t* codecRow = block.Memory() + static_cast<size_t>(y - blockFirst) * recipe.codecRowBytes;
    if (recipe.asStored) return codecRow;
    if (storedRowAtHand != y) {
        CodecRowToStored(recipe, codecRow, png.layout.width, storedRow.Memory());
        storedRowAtHand = y;
    }
    return storedRow.Memory();
}

PngReader::PngReader() = default;
PngReader::~PngReader() = default;

void PngReader::LoadFromFile(std::unique_ptr<InputFile> file) {
    PngBytes bytes(std::move(file));
    auto decoder = std::make_unique<Decoder>();
    decoder->Load(bytes, kMaxPixels);
    decoder_ = std::move(decoder);
}

void PngReader::LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels) {
    PngBytes memory(bytes, size);
    auto decoder = std::make_unique<Decoder>();
    decoder->Load(memory, std::min(maxPixels, kMaxPixels));
    decoder_ = std::move(decoder);
}

int PngReader::Width() const { return decoder_ ? static_cast<int>(decoder_->png.layout.width) : 0; }
int PngReader::Height() const { return decoder_ ? static_cast<int>(decoder_->png.layout.height) : 0; }

void PngReader::ReadRow(int y, size_t from, size_t count, uint32_t* colours) const {
    const size_t width = static_cast<size_t>(Width());
    if (!decoder_ || y < 0 || y >= Height() || from > width || count > width - from)
        throw std::out_of_range("PngReader::ReadRow: no such pixels");
    if (count == 0) return;
    Decoder& decoder = *decoder_;  // its rows at hand may change
    PngRowToColours(decoder.png.layout, decoder.StoredRow(y), from, count, colours);
}
