// The BMP decoder behind BmpReader.
//
// File layout, all numbers little-endian:
//
//   file header   "BM"  file size u32 (ignored)  reserved u16 u16  data offset u32
//   core header   size u32 = 12   width u16  height u16  planes u16  bits u16
//   info header   size u32 >= 40  width i32  height i32  planes u16  bits u16
//                 compression u32  image size u32 (ignored)  density i32 i32 (ignored)
//                 colours used u32  colours important u32 (ignored)
//                 [size >= 52: red, green, blue masks u32]  [size >= 56: alpha mask u32]
//                 [rest ignored]
//   masks         red, green, blue u32 (+ alpha u32 for compression 6), only when the
//                 info header is shorter than 52 bytes and the compression asks for them
//   colour table  B G R (core header) or B G R x (info header) per entry
//   pixel data    at the data offset; rows bottom-up for a positive height,
//                 top-down for a negative one; uncompressed rows padded to 4 bytes
//
// What we accept: planes 1; 1, 4, 8, 16, 24 or 32 bits per pixel; compression 0
// (plain), 1 (RLE8, 8 bits only), 2 (RLE4, 4 bits only), 3 (bit fields) and 6
// (bit fields with an alpha mask) at 16 and 32 bits. A core header implies
// compression 0. A width or height of 0 is an image without pixels: nothing of
// its pixel data is read. Everything else is refused as not valid rather than
// guessed at, including a negative width, a height of INT32_MIN and RLE stored
// top-down. Every refusal carries its cause (see GraphicCause), whatever its
// message says.
//
// Colours come out as 0x00BBGGRR and follow these rules:
//  - Colour table: an index beyond the entries the file stores gives black. The
//    table is held as a full 256 entries, so no index can reach outside it.
//  - Entry count: "colours used" when it is 1..2^bits, else 2^bits (always 2^bits
//    after a core header). A data offset inside that table means one of two
//    things: the writer stored a shorter table with the pixels right behind it,
//    or it wrote a wrong offset (one pointing at the end of the headers is seen
//    in the wild). When the file holds the whole table followed by all the rows,
//    the table is read whole and the rows right behind it. Otherwise, and always
//    for RLE, whose length no header gives, the offset stands and only the
//    entries before it are used: entries read out of the pixel data would be
//    noise. Only a file that ends before the entries used is cut short (a read
//    error).
//  - 24 and 32 bits without masks: bytes B G R (x); the fourth byte plays no part.
//    16 bits without masks is x1555.
//  - Alpha: only a bit-field image declares it, with a non-zero alpha mask (in a
//    header of 56 bytes or more, or behind a 40-byte one with compression 6).
//    It is widened to 8 bits as the colour channels are and lands in the
//    colour's top byte (HasAlpha). A pixel whose alpha is 0 is wholly
//    transparent and has no colour: it comes out as 0. An image whose every
//    alpha is 0 comes from a writer that declared the mask and never filled
//    it: it is taken as opaque, as web browsers take it, its colours as
//    stored and its top bytes 0, as in an image without alpha.
//  - Bit fields: each channel independently (overlapping masks are allowed).
//    shift = the mask's lowest set bit, width = the span up to its highest set bit;
//    the channel's bits are taken as they lie in that span, holes included.
//    Narrower than 8 bits the value is widened by repeating its bit pattern
//    (5 bits abcde -> abcdeabc), so full scale stays full scale; wider, its top 8
//    bits are kept. A zero mask gives 0. All of this is folded once per image
//    into a 256-entry table per channel.
//  - RLE: every pixel that no code writes (skipped by a delta, by an early end of
//    line or of bitmap, or by data that stops early) gets kKeyColour, the
//    transparency key, so holes in the image come out transparent. Codes that
//    reach outside the image are clipped, as common decoders do: writers pad
//    rows (one codes each row as a multiple of 4 pixels) and end rows with runs
//    that overshoot the edge. Pixels past the right edge are dropped and the
//    cursor stays at the edge, so nothing more lands on that row; a delta past
//    the edge leaves it there too. Once the cursor is past the last row (by an
//    end of line or a delta), decoding stops: codes after the last row are
//    ignored, like bytes after "end of bitmap". A code cut off by the end of the
//    data is dropped.
//
// Reading: the input is asked for pieces at rising offsets (file header, info
// header, masks, colour table, pixel data), so a file is read no further than
// the image needs, and bytes between the pieces (the ignored rest of a long
// header, a gap before the data offset) are skipped, never stored. "Not a BMP"
// is decided from the first 14 bytes. Uncompressed data is read up to the last
// row's own bytes: stride x (H - 1) + the last row without its padding. RLE
// data has no length in the header; it is read up to the most a sane encoder
// writes, 2 bytes per pixel (every pixel a run of one) plus 8 per row (an end
// of line and up to 3 pixels of row padding) plus 2 (end of bitmap), and codes
// beyond that count as data that stops early.
//
// Sizes: the header is checked once, in 64-bit arithmetic that saturates instead
// of wrapping, before any pixel storage exists. The image may hold at most
// kMaxPixels pixels; uncompressed data must cover every row it claims (a
// regular file's length tells, without reading). After that ReadRow works
// without checks: every byte it touches was proven present, or a short read
// of a shrunk file is the error.
//
// Storage: the pixel data of a regular file stays in the file and is read a
// block at a time (about 1 MiB, or one row if a row is longer) into one reused
// buffer as ReadRow asks for rows; the block that holds the top row is read
// while loading, so a small file is read whole then. Data from a pipe or a
// device, which cannot be read again, and from memory is held whole. Blocks
// hold whole rows and go from the row asked for the way the converter goes,
// top row first: backward through a bottom-up file. Should the file shrink
// before a block is read, ReadRow throws EReadError "Stream read error". An
// image with an alpha mask is looked through for its first pixel with alpha
// while it loads (see FindAlpha), so that HasAlpha is known before the first
// row is asked for.
//
// RLE is decoded on demand in chunks of rows (64, for most shapes): one pass
// over the codes at load notes where each chunk's codes start and where the
// cursor then stands; a chunk is decoded from there into one index byte plus
// one "skipped" bit per pixel, so memory goes with the width and the height,
// never with their product. A chunk's pixels depend only on the codes from
// its start to the next chunk's, as the cursor never moves down.
//
// A load that fails leaves the previous image as it was. ReadRow of a row that
// does not exist throws std::out_of_range: that is the caller's mistake, not
// the file's.
#include "image/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "platform/input_file.h"
#include "platform/little_endian.h"

namespace {

enum class Layout {
    Indexed1,
    Indexed4,
    Indexed8,
    Runs,      // RLE4 or RLE8, decoded into indices
    Bgr24,
    Bgrx32,    // 32 bits with the usual 8-8-8 layout, the common case (alpha, if any, in the top byte)
    Fields16,
    Fields32,
};

struct Channel {
    uint32_t mask = 0;
    unsigned shift = 0;  // lowest set bit
    unsigned width = 0;  // lowest to highest set bit; 0 for a zero mask
};

// Everything ReadRow needs, validated once.
struct BmpHeader {
    int width = 0;
    int height = 0;  // positive
    bool topDown = false;
    unsigned bitsPerPixel = 0;
    unsigned compression = 0;
    Layout layout = Layout::Indexed8;
    Channel red, green, blue;
    Channel alpha;  // a zero mask for an image without alpha
    uint32_t palette[256] = {};  // unused entries stay black
    uint64_t stride = 0;         // bytes per stored row, uncompressed only
    uint64_t rowBytes = 0;       // a row's own bytes, without its padding; uncompressed only
    uint64_t dataOffset = 0;     // where the pixel data starts in the file
    uint64_t dataSize = 0;       // the bytes of pixel data to read: 0 without pixels
};

// Where the colour table lies and how many entries the header declares.
struct TableSpan {
    uint64_t offset = 0;
    uint64_t entries = 0;
    uint64_t entrySize = 0;  // 3 after a core header, 4 after an info header
};

constexpr unsigned kCompressionNone = 0;
constexpr unsigned kCompressionRle8 = 1;
constexpr unsigned kCompressionRle4 = 2;
constexpr unsigned kCompressionFields = 3;
constexpr unsigned kCompressionAlphaFields = 6;

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kMasksInHeaderSize = 52;  // the first size that carries its own masks
constexpr uint32_t kAlphaInHeaderSize = 56;  // ... and its own alpha mask

// Saturating arithmetic: a size that would overflow becomes UINT64_MAX and then
// fails every "fits in the file" comparison.
uint64_t SatAdd(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
uint64_t SatMul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

[[noreturn]] void ThrowInvalid(GraphicCause cause) { throw EInvalidGraphic(cause, kMsgInvalidBitmap); }
[[noreturn]] void ThrowShort() { throw EReadError(kMsgStreamRead); }

Channel MakeChannel(uint32_t mask) {
    Channel channel;
    channel.mask = mask;
    if (mask != 0) {
        channel.shift = static_cast<unsigned>(std::countr_zero(mask));
        channel.width = static_cast<unsigned>(std::bit_width(mask)) - channel.shift;
    }
    return channel;
}

// The loader's input: bytes in memory, or a file read no further than asked.
// Pieces are asked for at rising offsets (see InputFile), and a piece stays
// readable only until the next one is asked for.
class InputBytes {
public:
    InputBytes(const uint8_t* bytes, uint64_t size) : memory_(bytes), size_(size) {}
    explicit InputBytes(InputFile& file) : file_(&file) {}

    // The `count` bytes from `offset` on, or as many of them as the input holds.
    std::span<const uint8_t> Read(uint64_t offset, uint64_t count) {
        if (file_ != nullptr) {
            const size_t got = file_->Read(offset, count);
            return {file_->Data(), got};
        }
        if (offset >= size_) return {};
        return {memory_ + offset, static_cast<size_t>(std::min(count, size_ - offset))};
    }
    // Whether the input holds at least `length` bytes.
    bool Holds(uint64_t length) { return file_ != nullptr ? file_->Holds(length) : length <= size_; }
    // A regular file: the pixel data is left in it, to be read later in blocks,
    // and its length is known. Bytes in memory cost nothing to "read".
    bool LeavesDataInFile() const { return file_ != nullptr && file_->ReadsAnywhere(); }
    uint64_t FileLength() { return file_->KnownLength(); }

private:
    const uint8_t* memory_ = nullptr;
    uint64_t size_ = 0;
    InputFile* file_ = nullptr;
};

// Copies a piece into `to`, which has room for all of it, and returns its length.
size_t Copy(std::span<const uint8_t> piece, uint8_t* to) {
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    return piece.size();
}

// Reads and checks the headers and masks, and says where the colour table lies.
BmpHeader ParseHeader(InputBytes& in, uint64_t maxPixels, TableSpan& table) {
    // "BM", then the file header's data offset and the header size behind it.
    uint8_t start[kFileHeaderSize + 4];
    const size_t got = Copy(in.Read(0, sizeof start), start);
    if (got < kFileHeaderSize) ThrowShort();
    if (start[0] != 'B' || start[1] != 'M') ThrowInvalid(GraphicCause::NotAnImage);
    if (got < sizeof start) ThrowShort();
    BmpHeader header;
    header.dataOffset = ReadLe32(start + 10);
    const uint32_t headerSize = ReadLe32(start + 14);
    if (headerSize != kCoreHeaderSize && headerSize < kInfoHeaderSize) ThrowInvalid(GraphicCause::UnsupportedHeader);
    const bool core = headerSize == kCoreHeaderSize;

    // The fields we use: the core header, or the first 40 bytes of an info
    // header and, from 52 and 56 bytes on, the masks in it. The rest is skipped.
    uint8_t info[kAlphaInHeaderSize];
    const size_t used = core                                  ? kCoreHeaderSize
                        : headerSize >= kAlphaInHeaderSize    ? kAlphaInHeaderSize
                        : headerSize >= kMasksInHeaderSize    ? kMasksInHeaderSize
                                                              : kInfoHeaderSize;
    if (Copy(in.Read(kFileHeaderSize, used), info) < used || !in.Holds(kFileHeaderSize + headerSize)) ThrowShort();

    int64_t width, height;
    unsigned planes;
    uint32_t coloursUsed = 0;
    if (core) {
        width = ReadLe16(info + 4);
        height = ReadLe16(info + 6);
        planes = ReadLe16(info + 8);
        header.bitsPerPixel = ReadLe16(info + 10);
        header.compression = kCompressionNone;
    } else {
        width = static_cast<int32_t>(ReadLe32(info + 4));
        height = static_cast<int32_t>(ReadLe32(info + 8));
        planes = ReadLe16(info + 12);
        header.bitsPerPixel = ReadLe16(info + 14);
        header.compression = ReadLe32(info + 16);
        coloursUsed = ReadLe32(info + 32);
    }

    const unsigned bits = header.bitsPerPixel;
    if (planes != 1) ThrowInvalid(GraphicCause::MalformedHeader);
    // The compression before the depth: an embedded JPEG or PNG declares 0 bits.
    const bool fields = header.compression == kCompressionFields || header.compression == kCompressionAlphaFields;
    const bool runs = header.compression == kCompressionRle8 || header.compression == kCompressionRle4;
    if (header.compression != kCompressionNone && !fields && !runs) ThrowInvalid(GraphicCause::UnsupportedCompression);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        ThrowInvalid(GraphicCause::UnsupportedDepth);
    bool depthFits = true;
    switch (header.compression) {
        case kCompressionRle8: depthFits = bits == 8; break;
        case kCompressionRle4: depthFits = bits == 4; break;
        case kCompressionFields:
        case kCompressionAlphaFields: depthFits = bits == 16 || bits == 32; break;
    }
    if (!depthFits) ThrowInvalid(GraphicCause::UnsupportedCompression);

    // A width or height of 0 is an image without pixels. INT_MIN has no
    // positive counterpart, so it cannot be a top-down height.
    if (width < 0 || height == INT32_MIN) ThrowInvalid(GraphicCause::MalformedHeader);
    header.topDown = height < 0;
    if (header.topDown) height = -height;
    // The codes step upward through the rows, so RLE has no top-down form: refuse rather than guess.
    if (header.topDown && runs) ThrowInvalid(GraphicCause::UnsupportedTopDownRuns);
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > maxPixels)
        throw EInvalidGraphic(GraphicCause::TooLarge, TooLargeMessage("Bitmap", width, height, maxPixels));
    header.width = static_cast<int>(width);
    header.height = static_cast<int>(height);

    // Masks: in the header from 52 bytes on (the alpha mask from 56 on), else
    // right behind it. Only bit-field images have alpha.
    uint64_t headersEnd = kFileHeaderSize + headerSize;
    uint32_t masks[4] = {};
    if (fields) {
        uint8_t behind[16];
        const uint8_t* at = info + kInfoHeaderSize;
        int count = headerSize >= kAlphaInHeaderSize ? 4 : 3;
        if (headerSize < kMasksInHeaderSize) {
            count = header.compression == kCompressionAlphaFields ? 4 : 3;
            const uint64_t maskBytes = 4 * static_cast<uint64_t>(count);
            if (Copy(in.Read(headersEnd, maskBytes), behind) < maskBytes) ThrowShort();
            at = behind;
            headersEnd += maskBytes;
        }
        for (int i = 0; i < count; ++i) masks[i] = ReadLe32(at + 4 * i);
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else {
        masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    }
    header.red = MakeChannel(masks[0]);
    header.green = MakeChannel(masks[1]);
    header.blue = MakeChannel(masks[2]);
    header.alpha = MakeChannel(masks[3]);

    if (header.dataOffset < headersEnd) ThrowInvalid(GraphicCause::MalformedDataOffset);

    table.offset = headersEnd;
    if (bits <= 8) {
        const uint32_t full = 1u << bits;
        table.entries = coloursUsed >= 1 && coloursUsed <= full ? coloursUsed : full;
        table.entrySize = core ? 3 : 4;
    }

    if (runs) {
        header.layout = Layout::Runs;
        // The most a sane encoder writes (see the top of this file).
        if (pixels > 0) header.dataSize = 2 * pixels + 8 * static_cast<uint64_t>(height) + 2;
        return header;
    }

    // The last row needs only its own bytes, not its padding.
    if (pixels > 0) {
        const uint64_t rowBits = SatMul(static_cast<uint64_t>(width), bits);
        header.stride = SatMul(SatAdd(rowBits, 31) / 32, 4);
        header.rowBytes = SatAdd(rowBits, 7) / 8;
        header.dataSize = SatAdd(SatMul(header.stride, static_cast<uint64_t>(height - 1)), header.rowBytes);
    }

    switch (bits) {
        case 1: header.layout = Layout::Indexed1; break;
        case 4: header.layout = Layout::Indexed4; break;
        case 8: header.layout = Layout::Indexed8; break;
        case 16: header.layout = Layout::Fields16; break;
        case 24: header.layout = Layout::Bgr24; break;
        default:
            header.layout = masks[0] == 0xFF0000 && masks[1] == 0x00FF00 && masks[2] == 0x0000FF &&
                                    (masks[3] == 0 || masks[3] == 0xFF000000)
                                ? Layout::Bgrx32
                                : Layout::Fields32;
    }
    return header;
}

// Where the pixel data lies in the input, and how much of it there is.
struct DataSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::span<const uint8_t> bytes;  // the data itself, unless it is left in the file
};

// Reads the colour table into the header and says where the pixel data is,
// deciding where it starts when the data offset falls inside the table (see
// the top of this file). The data is read unless it is left in a regular
// file. It may be shorter than header.dataSize only for RLE.
DataSpan ReadTableAndData(InputBytes& in, BmpHeader& header, const TableSpan& table) {
    const uint64_t tableBytes = table.entries * table.entrySize;
    const uint64_t tableEnd = table.offset + tableBytes;
    uint8_t entries[256 * 4];
    const size_t stored = tableBytes > 0 ? Copy(in.Read(table.offset, tableBytes), entries) : 0;

    uint64_t used = table.entries;
    std::span<const uint8_t> data;
    bool dataRead = false;
    if (header.dataOffset < tableEnd) {
        // The offset is wrong if the whole table and all the rows lie behind it.
        const uint64_t overlap = tableEnd - header.dataOffset;
        const bool rows = header.layout != Layout::Runs && header.dataSize > 0;
        bool tableAndRows = false;
        if (rows && in.LeavesDataInFile()) {
            tableAndRows = in.Holds(SatAdd(tableEnd, header.dataSize));
        } else if (rows) {
            data = in.Read(header.dataOffset, overlap + header.dataSize);
            dataRead = true;
            tableAndRows = data.size() == overlap + header.dataSize;
        }
        if (tableAndRows) {
            if (dataRead) data = data.subspan(static_cast<size_t>(overlap));
            header.dataOffset = tableEnd;
        } else {
            used = (header.dataOffset - table.offset) / table.entrySize;
        }
    }
    if (stored < used * table.entrySize) ThrowShort();
    const uint8_t* entry = entries;
    for (uint64_t i = 0; i < used; ++i, entry += table.entrySize)
        header.palette[i] = uint32_t{entry[2]} | uint32_t{entry[1]} << 8 | uint32_t{entry[0]} << 16;

    // Up to the end of the table the bytes read tell whether the file reaches the offset.
    const bool reached = header.dataOffset <= tableEnd ? stored >= header.dataOffset - table.offset
                                                       : in.Holds(header.dataOffset);
    if (!reached) ThrowInvalid(GraphicCause::MalformedDataOffset);
    DataSpan span;
    span.offset = header.dataOffset;
    if (header.dataSize == 0) return span;
    if (in.LeavesDataInFile()) {
        // The file reaches the data offset, as just seen; its length is
        // asked only of a file that ends before the data's end.
        span.size = in.Holds(SatAdd(header.dataOffset, header.dataSize)) ? header.dataSize
                                                                          : in.FileLength() - header.dataOffset;
    } else {
        if (!dataRead) data = in.Read(header.dataOffset, header.dataSize);
        span.bytes = data.first(static_cast<size_t>(std::min<uint64_t>(data.size(), header.dataSize)));
        span.size = span.bytes.size();
    }
    if (header.layout != Layout::Runs && span.size < header.dataSize) ThrowShort();
    return span;
}

// One channel folded into a table: pixel -> (pixel & mask) >> rightShift is
// always below 256 and indexes the finished colour bits.
struct ChannelTable {
    uint32_t mask = 0;
    unsigned rightShift = 0;
    uint32_t colour[256] = {};
};

inline uint32_t MakeColourFromBitFields(uint32_t pixel, const ChannelTable& r, const ChannelTable& g,
                                        const ChannelTable& b, const ChannelTable& a) {
    return r.colour[(pixel & r.mask) >> r.rightShift] | g.colour[(pixel & g.mask) >> g.rightShift] |
           b.colour[(pixel & b.mask) >> b.rightShift] | a.colour[(pixel & a.mask) >> a.rightShift];
}

// Whether the pixel's alpha, widened to 8 bits, is not 0: widening keeps a
// field that is not 0 from becoming 0 and cuts a wide one to its top 8 bits,
// which is just what rightShift takes.
inline bool HasVisibleAlpha(uint32_t pixel, const ChannelTable& a) { return (pixel & a.mask) >> a.rightShift != 0; }

void BuildChannelTable(const Channel& channel, unsigned position, ChannelTable& table) {
    table.mask = channel.mask;
    if (channel.width == 0) return;  // zero mask: always index 0, colour 0
    if (channel.width >= 8) {
        table.rightShift = channel.shift + channel.width - 8;
        for (uint32_t v = 0; v < 256; ++v) table.colour[v] = v << position;
        return;
    }
    table.rightShift = channel.shift;
    const unsigned w = channel.width;
    for (uint32_t v = 0; v < (1u << w); ++v) {
        // Output bit 7-i repeats input bit w-1-(i mod w).
        uint32_t wide = 0;
        for (unsigned i = 0; i < 8; ++i) wide |= ((v >> (w - 1 - i % w)) & 1u) << (7 - i);
        table.colour[v] = wide << position;
    }
}

// The pixel data: held whole (a copy of bytes in memory, or what was read from
// a pipe), or left in a regular file and read from it a block at a time, into
// one buffer that every block reuses.
class PixelData {
public:
    void Copy(std::span<const uint8_t> bytes) {
        copy_.Write(bytes.data(), bytes.size());
        Hold(copy_.Memory(), bytes.size());
    }
    // `file` holds `bytes` as its last piece.
    void Keep(std::unique_ptr<InputFile> file, std::span<const uint8_t> bytes) {
        file_ = std::move(file);
        Hold(bytes.data(), bytes.size());
    }
    void ReadFrom(std::unique_ptr<InputFile> file, uint64_t offset, uint64_t size) {
        file_ = std::move(file);
        offset_ = offset;
        size_ = size;
        if (size == 0) file_->Close();
    }

    uint64_t Size() const { return size_; }

    // The `count` bytes from `from` on, if they are at hand; else nullptr.
    const uint8_t* AtHand(uint64_t from, uint64_t count) const {
        return from >= blockStart_ && from + count <= blockEnd_ ? block_ + (from - blockStart_) : nullptr;
    }
    // The `count` bytes from `from` on. When they are not at hand, the block
    // [blockStart, blockEnd), which holds them, is read in place of the last
    // one; should the file have shrunk since it was opened, that is EReadError.
    // The block [nextStart, nextEnd), if any, is the one to be asked for
    // after it, which the file may read meanwhile.
    const uint8_t* Bytes(uint64_t from, uint64_t count, uint64_t blockStart, uint64_t blockEnd,
                         uint64_t nextStart = 0, uint64_t nextEnd = 0) {
        if (const uint8_t* bytes = AtHand(from, count)) return bytes;
        const uint64_t wanted = blockEnd - blockStart;
        block_ = nullptr;
        blockStart_ = blockEnd_ = 0;
        if (file_->Read(offset_ + blockStart, wanted) < wanted) ThrowShort();
        block_ = file_->Data();
        blockStart_ = blockStart;
        blockEnd_ = blockEnd;
        if (blockStart == 0 && blockEnd == size_) {
            file_->Close();  // all of it at hand: nothing more to read
        } else if (nextEnd > nextStart) {
            file_->ReadAhead(offset_ + nextStart, nextEnd - nextStart);
        }
        return block_ + (from - blockStart);
    }

private:
    void Hold(const uint8_t* bytes, uint64_t size) {
        block_ = bytes;
        size_ = blockEnd_ = size;
    }

    std::unique_ptr<InputFile> file_;
    ByteBuffer copy_;
    uint64_t offset_ = 0;  // where the data starts in the file
    uint64_t size_ = 0;
    const uint8_t* block_ = nullptr;  // the bytes at hand: [blockStart_, blockEnd_) of the data
    uint64_t blockStart_ = 0;
    uint64_t blockEnd_ = 0;
};

// Where an RLE decode stands.
struct RunCursor {
    uint64_t at = 0;  // the next code's offset in the pixel data; past the codes once they have ended
    uint64_t x = 0;   // at most the width: the cursor stops at the right edge
    uint64_t y = 0;   // counted from the bottom row, as the codes are stored
};

// The longest code whose bytes are all read: a literal of 255 pixels (its
// padding byte is skipped, not read).
constexpr uint64_t kLongestCode = 2 + 255;

// RLE rows are decoded a chunk at a time, from where the codes of the chunk's
// first row start. A chunk is 64 rows, fewer where 64 rows would pass 4 MiB of
// indices (only rows over 65,536 pixels wide), more where the image is so tall
// that the table of chunk starts would pass 65,536 entries. Up to the pixel
// limit both stay at a few MiB.
constexpr uint64_t kChunkRows = 64;
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;
constexpr uint64_t kMostChunks = 65536;

uint64_t ChooseChunkRows(uint64_t width, uint64_t height) {
    const uint64_t byWidth = std::clamp<uint64_t>(kChunkBytes / width, 1, kChunkRows);
    const uint64_t byHeight = (height + kMostChunks - 1) / kMostChunks;
    return std::min(height, std::max(byWidth, byHeight));
}

}  // namespace

// ReadRow is const to its callers; the block of rows or the chunk of decoded
// RLE rows it keeps at hand is a cache, refilled as rows are asked for. One
// reader serves one thread.
struct BmpReader::Image {
    BmpHeader header;
    PixelData data;
    uint64_t blockBytes = BmpReader::kBlockBytes;
    ChannelTable red, green, blue, alpha;
    // Whether the colours carry alpha: a mask declared, and some pixel's
    // alpha not 0. Rows above the first such pixel are wholly transparent,
    // all 0: clearRows of them, top row first, which ReadRow does not read
    // again.
    bool hasAlpha = false;
    uint64_t clearRows = 0;
    // 16-bit pixels of a large image: the colour of every pixel value.
    std::vector<uint32_t> colours16;

    // RLE: chunkStarts[j] is where decoding stands as the cursor first reaches
    // row j x chunkRows (from the bottom).
    std::vector<RunCursor> chunkStarts;
    uint64_t chunkRows = 0;
    uint64_t chunkAtHand = UINT64_MAX;
    ByteBuffer indices;   // the chunk's rows: one palette index per pixel, bottom row first
    ByteBuffer skipped;   // one bit per pixel (bit x&7 of byte x>>3), set = key colour
    size_t skippedStride = 0;

    DataSpan Load(InputBytes& in, uint64_t maxPixels);
    void Prepare();
    void FindAlpha();
    const uint8_t* StoredRow(uint64_t stored);
    const uint8_t* RowPiece(uint64_t stored, uint64_t from, uint64_t count);
    void FindChunkStarts();
    void DecodeChunk(uint64_t chunk);
    void MarkWritten(uint64_t row, uint64_t from, uint64_t count);
    template <typename Run, typename Literal>
    void FollowCodes(RunCursor& cursor, uint64_t stopRow, uint64_t readTo, Run run, Literal literal);
};

// The stored row `stored` (0 = first in the file), its own bytes at hand. A
// block holds whole rows, as many as fit (at least one), going from this row
// the way the rows are asked for, top row first: forward through a top-down
// file, backward through a bottom-up one.
const uint8_t* BmpReader::Image::StoredRow(uint64_t stored) {
    const uint64_t stride = header.stride;
    const uint64_t rows = std::max<uint64_t>(1, blockBytes / stride);
    const uint64_t height = static_cast<uint64_t>(header.height);
    const uint64_t last = header.topDown ? std::min(height - 1, stored + rows - 1) : stored;
    const uint64_t first = header.topDown ? stored : stored - std::min(stored, rows - 1);
    // The block after it, the same way; [nextFirst, nextLast) is empty at the end.
    const uint64_t nextFirst = header.topDown ? last + 1 : first - std::min(first, rows);
    const uint64_t nextLast = header.topDown ? std::min(height, last + 1 + rows) : first;
    return data.Bytes(stored * stride, header.rowBytes, first * stride, std::min(data.Size(), (last + 1) * stride),
                      nextFirst * stride, std::min(data.Size(), nextLast * stride));
}

// The `count` bytes from byte `from` on of the stored row `stored`, at hand.
// A row that fits a block comes whole, as StoredRow reads it; a longer one is
// read a block at a time from the piece on, the rest of the row after it. A
// block holds whole pieces of this size, as many as fit (at least one), so
// that a reader taking the row in equal pieces finds the block read ahead
// starting where it asks next.
const uint8_t* BmpReader::Image::RowPiece(uint64_t stored, uint64_t from, uint64_t count) {
    if (header.stride <= blockBytes) return StoredRow(stored) + from;
    const uint64_t start = stored * header.stride + from;
    const uint64_t rowEnd = stored * header.stride + header.rowBytes;
    const uint64_t span = count * std::max<uint64_t>(1, blockBytes / std::max<uint64_t>(count, 1));
    const uint64_t blockEnd = std::min(rowEnd, start + span);
    return data.Bytes(start, count, start, blockEnd, blockEnd, std::min(rowEnd, blockEnd + span));
}

void BmpReader::Image::MarkWritten(uint64_t row, uint64_t from, uint64_t count) {
    uint8_t* bits = skipped.Memory() + row * skippedStride;
    uint64_t x = from;
    const uint64_t end = from + count;
    for (; x < end && (x & 7) != 0; ++x) bits[x >> 3] &= static_cast<uint8_t>(~(1u << (x & 7)));
    if (end - x >= 8) {
        std::memset(bits + (x >> 3), 0, (end - x) >> 3);
        x += (end - x) & ~uint64_t{7};
    }
    for (; x < end; ++x) bits[x >> 3] &= static_cast<uint8_t>(~(1u << (x & 7)));
}

// The codes, per pair of bytes (n, c):
//   n > 0          n pixels of c (RLE8) or of c's two nibbles in turn, high first (RLE4)
//   0 0            end of line: go to the start of the next row up
//   0 1            end of bitmap
//   0 2 dx dy      move right dx and up dy
//   0 c (c >= 3)   c literal pixels (bytes, or nibbles high first), padded to 16 bits
// Pixels past the right edge are dropped; past the last row decoding stops.
//
// Follows the codes from `cursor` until it reaches row `stopRow` or the codes
// end, handing each run and literal, cut to the image, to `run` and `literal`.
// The codes to follow end at `readTo` (or cross it by less than a code). Bytes
// not at hand are read in blocks that reach just past there where they can,
// so that one block serves the codes before this stretch too.
template <typename Run, typename Literal>
void BmpReader::Image::FollowCodes(RunCursor& cursor, uint64_t stopRow, uint64_t readTo, Run run, Literal literal) {
    const uint64_t width = static_cast<uint64_t>(header.width);
    const bool nibbles = header.compression == kCompressionRle4;
    const uint64_t size = data.Size();
    const uint64_t block = std::max(blockBytes, kLongestCode);
    while (cursor.y < stopRow && size - cursor.at >= 2) {
        // The whole code is at hand, unless the data ends within it.
        const uint64_t have = std::min(kLongestCode, size - cursor.at);
        const uint8_t* codes = data.AtHand(cursor.at, have);
        if (codes == nullptr) {
            const uint64_t reach = std::min(SatAdd(readTo, kLongestCode), cursor.at + block);
            const uint64_t blockEnd = std::min(size, std::max(cursor.at + have, reach));
            codes = data.Bytes(cursor.at, have, blockEnd - std::min(blockEnd, block), blockEnd);
        }
        const unsigned count = codes[0];
        const unsigned code = codes[1];
        const uint64_t rest = have - 2;  // compared only with counts up to 255
        cursor.at += 2;
        if (count > 0) {
            const uint64_t fits = std::min<uint64_t>(count, width - cursor.x);
            run(cursor.y, cursor.x, fits, code);
            cursor.x += fits;
        } else if (code == 0) {
            cursor.x = 0;
            ++cursor.y;
        } else if (code == 1) {
            break;
        } else if (code == 2) {
            if (rest < 2) break;  // cut off by the end of the data
            cursor.x = std::min<uint64_t>(width, cursor.x + codes[2]);
            cursor.y += codes[3];
            cursor.at += 2;
        } else {
            const uint64_t bytes = nibbles ? (code + 1) / 2 : code;
            if (rest < bytes) break;  // cut off by the end of the data
            const uint64_t fits = std::min<uint64_t>(code, width - cursor.x);
            literal(cursor.y, cursor.x, fits, codes + 2);
            cursor.x += fits;
            cursor.at += std::min(bytes + (bytes & 1), size - cursor.at);
        }
    }
    // Ended (unless stopped at stopRow): nothing more is decoded from here on.
    if (cursor.y < stopRow) cursor.at = size;
}

// One pass over the codes, in file order, notes where each chunk starts.
void BmpReader::Image::FindChunkStarts() {
    const uint64_t width = static_cast<uint64_t>(header.width);
    const uint64_t height = static_cast<uint64_t>(header.height);
    chunkRows = ChooseChunkRows(width, height);
    chunkStarts.assign((height + chunkRows - 1) / chunkRows, RunCursor{});
    RunCursor cursor;
    auto skip = [](uint64_t, uint64_t, uint64_t, auto) {};
    for (size_t chunk = 1; chunk < chunkStarts.size(); ++chunk) {
        FollowCodes(cursor, chunk * chunkRows, data.Size(), skip, skip);
        chunkStarts[chunk] = cursor;
    }
    skippedStride = (width + 7) / 8;
    indices.SetSize(chunkRows * width);
    skipped.SetSize(chunkRows * skippedStride);
}

// Decodes the rows of one chunk into indices and skipped. A chunk's codes end
// where the next chunk's start, so each chunk is decoded from its own codes.
void BmpReader::Image::DecodeChunk(uint64_t chunk) {
    const uint64_t width = static_cast<uint64_t>(header.width);
    const uint64_t first = chunk * chunkRows;
    const uint64_t rows = std::min<uint64_t>(chunkRows, static_cast<uint64_t>(header.height) - first);
    const bool nibbles = header.compression == kCompressionRle4;
    chunkAtHand = UINT64_MAX;  // until it is whole

    std::memset(indices.Memory(), 0, rows * width);
    std::memset(skipped.Memory(), 0xFF, rows * skippedStride);
    if (width % 8 != 0) {
        // ReadRow trusts every set bit to name a pixel of the row.
        for (uint64_t row = 0; row < rows; ++row)
            skipped.Memory()[row * skippedStride + skippedStride - 1] = static_cast<uint8_t>((1u << (width % 8)) - 1);
    }

    auto run = [&](uint64_t y, uint64_t x, uint64_t fits, unsigned code) {
        MarkWritten(y - first, x, fits);
        uint8_t* out = indices.Memory() + (y - first) * width + x;
        if (nibbles) {
            const uint8_t pair[2] = {static_cast<uint8_t>(code >> 4), static_cast<uint8_t>(code & 15)};
            for (uint64_t i = 0; i < fits; ++i) out[i] = pair[i & 1];
        } else {
            std::memset(out, static_cast<int>(code), fits);
        }
    };
    auto literal = [&](uint64_t y, uint64_t x, uint64_t fits, const uint8_t* in) {
        MarkWritten(y - first, x, fits);
        uint8_t* out = indices.Memory() + (y - first) * width + x;
        if (nibbles) {
            for (uint64_t i = 0; i < fits; ++i)
                out[i] = static_cast<uint8_t>((i & 1) ? in[i >> 1] & 15 : in[i >> 1] >> 4);
        } else {
            std::memcpy(out, in, fits);
        }
    };
    RunCursor cursor = chunkStarts[chunk];
    const uint64_t codesEnd = chunk + 1 < chunkStarts.size() ? chunkStarts[chunk + 1].at : data.Size();
    FollowCodes(cursor, first + rows, codesEnd, run, literal);
    chunkAtHand = chunk;
}

// Reads the headers and the colour table, and says where the pixel data is.
DataSpan BmpReader::Image::Load(InputBytes& in, uint64_t maxPixels) {
    if (in.Read(0, 1).empty()) return {};  // a 0-byte file is an empty image
    TableSpan table;
    header = ParseHeader(in, maxPixels, table);
    const DataSpan span = ReadTableAndData(in, header, table);
    BuildChannelTable(header.red, 0, red);
    BuildChannelTable(header.green, 8, green);
    BuildChannelTable(header.blue, 16, blue);
    BuildChannelTable(header.alpha, 24, alpha);
    // Worth it from as many pixels on as the table has entries.
    constexpr uint64_t kValues16 = 65536;
    if (header.layout == Layout::Fields16 &&
        static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height) >= kValues16) {
        colours16.resize(kValues16);
        for (uint32_t v = 0; v < kValues16; ++v) colours16[v] = MakeColourFromBitFields(v, red, green, blue, alpha);
    }
    return span;
}

// Once the pixel data is in place: RLE codes are followed once to find where
// the chunks start; uncompressed, the top row's block is read, so that a small
// file is read whole while it loads, and a declared alpha is looked for.
void BmpReader::Image::Prepare() {
    if (header.width == 0 || header.height == 0) return;
    if (header.layout == Layout::Runs) return FindChunkStarts();
    RowPiece(header.topDown ? 0 : static_cast<uint64_t>(header.height) - 1, 0, 1);
    if (header.alpha.mask != 0) FindAlpha();
}

// Looks for the first pixel whose alpha is not 0, row by row the way the
// converter takes them, top row first. It is nearly always in the block just
// read, so nothing more is read. Otherwise the rows up to it are read here
// once, in blocks as ReadRow reads them; they are wholly transparent, so
// ReadRow gives them without reading them again and the converter goes on
// from the block at hand. Only when every alpha is 0 (taken as opaque) is the
// whole pixel data read twice: here, then for its colours. A file held in
// memory is just looked through.
void BmpReader::Image::FindAlpha() {
    const uint64_t height = static_cast<uint64_t>(header.height);
    const size_t width = static_cast<size_t>(header.width);
    const bool wide = header.bitsPerPixel == 32;
    const size_t bytes = wide ? 4 : 2;
    // A block's pixels at a time, at least one.
    const size_t piece = std::max<size_t>(1, static_cast<size_t>(std::min<uint64_t>(blockBytes / bytes, width)));
    for (uint64_t y = 0; y < height; ++y) {
        bool found = false;
        for (size_t from = 0; from < width && !found; from += piece) {
            const size_t count = std::min(piece, width - from);
            const uint8_t* in = RowPiece(header.topDown ? y : height - 1 - y, from * bytes, count * bytes);
            for (size_t x = 0; x < count; ++x)
                found |= HasVisibleAlpha(wide ? ReadLe32(in + 4 * x) : ReadLe16(in + 2 * x), alpha);
        }
        if (found) {
            hasAlpha = true;
            clearRows = y;
            return;
        }
    }
    // Every alpha is 0: the colours' top bytes are 0 as they are.
}

BmpReader::BmpReader() = default;
BmpReader::~BmpReader() = default;

void BmpReader::LoadFromPathForTesting(const std::string& path, size_t blockBytes) {
    auto file = std::make_unique<InputFile>();
    file->Open(path);
    LoadFromFile(std::move(file), blockBytes);
}

void BmpReader::LoadFromFile(std::unique_ptr<InputFile> file, size_t blockBytes) {
    auto image = std::make_unique<Image>();
    image->blockBytes = std::max<size_t>(blockBytes, 1);
    InputBytes in(*file);
    const DataSpan span = image->Load(in, kMaxPixels);
    if (file->ReadsAnywhere()) {
        image->data.ReadFrom(std::move(file), span.offset, span.size);
    } else {
        file->Close();
        image->data.Keep(std::move(file), span.bytes);
    }
    image->Prepare();
    image_ = std::move(image);
}

void BmpReader::LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels) {
    auto image = std::make_unique<Image>();
    InputBytes in(bytes, size);
    // Checked before anything is copied: a refused file costs no copy, and of
    // the rest only the pixel data is copied.
    const DataSpan span = image->Load(in, std::min(maxPixels, kMaxPixels));
    image->data.Copy(span.bytes);
    image->Prepare();
    image_ = std::move(image);
}

int BmpReader::Width() const { return image_ ? image_->header.width : 0; }
int BmpReader::Height() const { return image_ ? image_->header.height : 0; }
bool BmpReader::HasAlpha() const { return image_ && image_->hasAlpha; }

void BmpReader::ReadRow(int y, uint32_t* colours) const {
    ReadRow(y, 0, static_cast<size_t>(Width()), colours);
}

void BmpReader::CheckPiece(int y, size_t from, size_t count) const {
    if (!image_ || y < 0 || y >= image_->header.height || from > static_cast<size_t>(image_->header.width) ||
        count > static_cast<size_t>(image_->header.width) - from)
        throw std::out_of_range("BmpReader::ReadRow: no such pixels");
}

const uint8_t* BmpReader::BgrBytes(int y, size_t from, size_t count) const {
    if (!image_ || image_->header.layout != Layout::Bgr24) return nullptr;
    CheckPiece(y, from, count);
    static constexpr uint8_t kNoPixels[1] = {};
    if (count == 0) return kNoPixels;  // nothing to read, and perhaps no rows (a width of 0)
    const BmpHeader& h = image_->header;
    return image_->RowPiece(static_cast<uint64_t>(h.topDown ? y : h.height - 1 - y), 3 * from, 3 * count);
}

bool BmpReader::BgrRows(const uint8_t*& first, ptrdiff_t& step) const {
    if (!image_ || image_->header.layout != Layout::Bgr24 || image_->header.width == 0 || image_->header.height <= 0)
        return false;
    const BmpHeader& h = image_->header;
    const uint64_t last = static_cast<uint64_t>(h.height) - 1;
    // All the rows in one block, as StoredRow would read them for the first
    // row asked for; the last row needs no padding after it.
    const uint64_t stride = h.stride;
    const uint64_t span = last * stride + h.rowBytes;
    if (span > image_->blockBytes) return false;
    PixelData& data = image_->data;
    const uint8_t* rows = data.Bytes(0, span, 0, std::min(data.Size(), (last + 1) * stride));
    first = h.topDown ? rows : rows + last * stride;
    step = h.topDown ? static_cast<ptrdiff_t>(stride) : -static_cast<ptrdiff_t>(stride);
    return true;
}

void BmpReader::ReadRow(int y, size_t from, size_t count, uint32_t* colours) const {
    CheckPiece(y, from, count);
    if (count == 0) return;
    Image& image = *image_;  // its block or chunk at hand may change
    const BmpHeader& h = image.header;
    const size_t width = static_cast<size_t>(h.width);
    const size_t end = from + count;
    const uint32_t* palette = h.palette;

    if (h.layout == Layout::Runs) {
        const uint64_t row = static_cast<uint64_t>(h.height - 1 - y);  // from the bottom, as the codes go
        const uint64_t chunk = row / image.chunkRows;
        if (chunk != image.chunkAtHand) image.DecodeChunk(chunk);
        const size_t inChunk = static_cast<size_t>(row - chunk * image.chunkRows);
        const uint8_t* in = image.indices.Memory() + inChunk * width;
        for (size_t x = from; x < end; ++x) colours[x - from] = palette[in[x]];
        // The skipped pixels, a byte of their bits at a time, cut to the piece.
        const uint8_t* bits = image.skipped.Memory() + inChunk * image.skippedStride;
        for (size_t i = from / 8; i * 8 < end; ++i) {
            for (unsigned b = bits[i]; b != 0; b &= b - 1) {
                const size_t x = i * 8 + static_cast<unsigned>(std::countr_zero(b));
                if (x >= from && x < end) colours[x - from] = kKeyColour;
            }
        }
        return;
    }

    if (static_cast<uint64_t>(y) < image.clearRows) {
        std::memset(colours, 0, count * sizeof *colours);  // alpha 0 throughout
        return;
    }
    // The bytes of the piece's pixels: `in` is the row's byte `first`.
    const uint64_t stored = static_cast<uint64_t>(h.topDown ? y : h.height - 1 - y);
    const uint64_t first = uint64_t{from} * h.bitsPerPixel / 8;
    const uint8_t* in = image.RowPiece(stored, first, (uint64_t{end} * h.bitsPerPixel + 7) / 8 - first);
    switch (h.layout) {
        case Layout::Indexed1:
            for (size_t x = from; x < end; ++x)
                colours[x - from] = palette[(in[(x >> 3) - first] >> (7 - (x & 7))) & 1];
            break;
        case Layout::Indexed4:
            for (size_t x = from; x < end; ++x)
                colours[x - from] = palette[(in[(x >> 1) - first] >> ((x & 1) ? 0 : 4)) & 15];
            break;
        case Layout::Indexed8:
            for (size_t x = 0; x < count; ++x) colours[x] = palette[in[x]];
            break;
        case Layout::Bgr24:
            // The converter takes these rows as bytes (BgrBytes).
            for (size_t x = 0; x < count; ++x, in += 3) colours[x] = BgrColour(in);
            break;
        case Layout::Bgrx32: {
            // Whole words, so that the compiler can work on several at once.
            const uint32_t alphaBits = image.alpha.mask;  // 0xFF000000 or 0
            for (size_t x = 0; x < count; ++x) {
                const uint32_t v = ReadLe32(in + 4 * x);
                colours[x] = (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16 | (v & alphaBits);
            }
            break;
        }
        case Layout::Fields16:
            if (!image.colours16.empty()) {
                for (size_t x = 0; x < count; ++x, in += 2) colours[x] = image.colours16[ReadLe16(in)];
                break;
            }
            for (size_t x = 0; x < count; ++x, in += 2)
                colours[x] = MakeColourFromBitFields(ReadLe16(in), image.red, image.green, image.blue, image.alpha);
            break;
        case Layout::Fields32:
            for (size_t x = 0; x < count; ++x, in += 4)
                colours[x] = MakeColourFromBitFields(ReadLe32(in), image.red, image.green, image.blue, image.alpha);
            break;
        case Layout::Runs:
            break;
    }
    if (image.hasAlpha) {
        for (size_t x = 0; x < count; ++x) colours[x] = colours[x] >> 24 == 0 ? 0 : colours[x];
    }
}
