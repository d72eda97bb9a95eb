// The PNG decoder behind PngReader on Linux and the other Unix systems,
// built on libspng.
//
// What we accept: every PNG the format defines, colour types 0, 2, 3, 4 and 6
// at every depth each allows, interlaced or not, with any ancillary chunks.
// libspng checks the file as it goes: the signature, the header's values,
// the order of the chunks, every critical chunk's checksum and the
// compressed data's own checksum. A bad ancillary chunk is skipped, as
// libspng's defaults have it; the colours never depend on one (see
// png_samples.h). The chunks after the image data are read up to IEND once
// the last row is decoded, as the last image data chunk's checksum lies
// there; nothing after IEND is read. A file that ends before IEND does
// (inside its checksum too) is EReadError, like a cut-off BMP; everything else wrong with a file is
// EInvalidGraphic with libspng's reason in its message.
//
// Rows: libspng hands over each row as stored (SPNG_FMT_RAW: samples
// big-endian at the file's own depth) and png_samples.cpp turns it into
// colours, the same way the Windows decoder's rows are turned.
//
// Sizes: the header is read first and its width and height checked, per
// side by libspng and their product against kMaxPixels by us, before any
// storage that goes with the image exists. libspng's chunk limits bound
// what ancillary chunks may cost, compressed text included.
//
// Storage: a non-interlaced image is decoded a row at a time as ReadRow asks
// for rows, top row first, so memory goes with its width: one stored row of
// ours and libspng's few rows and inflate window. A row above the last one
// decoded starts the decoding over from the file's start: the converter
// does that at most once, when its compressed form loses. An interlaced
// image is stored whole when it loads, as its passes spread every row over
// the whole file: its stored rows (from 1/8 byte a pixel at 1-bit grey to 4
// at 8-bit RGB + alpha), or for 16-bit RGB and RGB + alpha, whose stored
// rows take 6 and 8, its colours at 4 bytes a pixel. So it costs at most 4
// bytes a pixel, 1 GiB at the pixel limit; the storage is zeroed lazily by
// the system, so a small file that claims a huge image costs only what its
// data fills before it runs out.
//
// Reading: libspng asks for the file's bytes in order, at most 8 KiB at a
// time. A regular file is read in blocks of 1 MiB (a small file in one read)
// and read again from its start when the decoding starts over. A pipe cannot
// go back, so what has been read from it is kept; it is read no further than
// libspng asks. Bytes in memory are copied once. A file whose header differs
// when the decoding starts over has changed while it was read: EReadError,
// as for a BMP that shrinks.
//
// A load that fails leaves the previous image as it was. ReadRow of a row
// that does not exist throws std::out_of_range: that is the caller's
// mistake, not the file's.
#include "image/png_reader.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "image/png_samples.h"
#include "platform/byte_buffer.h"
#include "platform/errors.h"
#include "platform/input_file.h"

namespace {

// A regular file is read a block of this size at a time.
constexpr size_t kBlockBytes = size_t{1} << 20;
// libspng's limits on ancillary chunks: the largest one it will hold, after
// decompression for compressed text, and all it holds together. Sprites
// carry a few hundred bytes of them; a colour profile may take a few
// hundred KiB.
constexpr size_t kMaxChunkBytes = size_t{16} << 20;
constexpr size_t kMaxChunkCacheBytes = size_t{64} << 20;
// The PNG format's own limit on a side, 2^31 - 1.
constexpr uint64_t kMaxPngSide = 0x7FFFFFFF;

// Adam7: the first column and the step between columns of each pass.
constexpr uint32_t kPassFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
struct MemoryFree {
    void operator()(uint8_t* memory) const { std::free(memory); }
};

// The bytes of a PNG, handed to libspng in order from the start, and from
// the start again when the decoding starts over.
class PngBytes {
public:
    void UseMemory(const uint8_t* bytes, size_t size) { kept_.Write(bytes, size); }
    void UseFile(std::unique_ptr<InputFile> file) { file_ = std::move(file); }
    // Nothing more is read: the file is closed.
    void Release() { file_.reset(); }

    // Copies the `count` bytes from `offset` on into `to`; returns how many
    // of them the input holds.
    size_t Read(uint64_t offset, uint8_t* to, size_t count) {
        if (file_ && file_->ReadsAnywhere()) return ReadFromBlocks(offset, to, count);
        if (file_) KeepPipeBytesUpTo(offset + count);
        if (offset >= kept_.Size()) return 0;
        const size_t got = static_cast<size_t>(std::min<uint64_t>(count, kept_.Size() - offset));
        std::memcpy(to, kept_.Memory() + offset, got);
        return got;
    }

private:
    size_t ReadFromBlocks(uint64_t offset, uint8_t* to, size_t count) {
        size_t done = 0;
        while (done < count) {
            const uint64_t at = offset + done;
            if (at < blockStart_ || at >= blockStart_ + blockSize_) {
                blockSize_ = file_->ReadSome(at, std::max(kBlockBytes, count - done));
                blockStart_ = at;
                block_ = file_->Data();
                if (blockSize_ == 0) break;
            }
            const size_t n = std::min(count - done, static_cast<size_t>(blockStart_ + blockSize_ - at));
            std::memcpy(to + done, block_ + (at - blockStart_), n);
            done += n;
        }
        return done;
    }

    // Exactly what libspng asks for: a writer that keeps its end open after
    // IEND is not waited for.
    void KeepPipeBytesUpTo(uint64_t end) {
        if (kept_.Size() >= end || pipeEnded_) return;
        const size_t got = file_->Read(kept_.Size(), end - kept_.Size());
        pipeEnded_ = kept_.Size() + got < end;
        kept_.Write(file_->Data(), got);
    }

    std::unique_ptr<InputFile> file_;
    // A regular file: the block at hand, in the file's own buffer.
    const uint8_t* block_ = nullptr;
    uint64_t blockStart_ = 0;
    size_t blockSize_ = 0;
    // Bytes in memory, or all that was read from a pipe.
    ByteBuffer kept_;
    bool pipeEnded_ = false;
};

std::string InvalidMessage(int error) { return InvalidPngMessage(spng_strerror(error)); }

}  // namespace

struct PngReader::Decoder {
    PngBytes bytes;
    uint64_t maxPixels = kMaxPixels;
    PngLayout layout;
    size_t rowBytes = 0;

    // libspng's context and how far it has read; a failed read's error,
    // kept to be thrown once libspng has returned.
    std::unique_ptr<spng_ctx, ContextFree> context;
    uint64_t position = 0;
    bool endedEarly = false;  // the file ended before a read libspng asked for
    std::exception_ptr readFailure;

    // Not interlaced: the row decoded last, or -1 before the first.
    std::unique_ptr<uint8_t[]> row;
    int rowAtHand = -1;

    // Interlaced: the whole image, as stored rows or as colours.
    std::unique_ptr<uint8_t, MemoryFree> whole;
    bool wholeAsColours = false;

    void Load();
    void DecodeRowsUpTo(int y);
    // No side may be longer than the pixel limit, nor than a PNG allows.
    uint32_t MaxSide() const { return static_cast<uint32_t>(std::min(maxPixels, kMaxPngSide)); }
    const uint8_t* WholeRow(int y) const;

private:
    void Start();
    void ReadLayout(const spng_ihdr& header);
    void DecodeWhole();
    void ReadToTheEnd();
    void Check(int error) {
        if (error != 0) Fail(error);
    }
    [[noreturn]] void Fail(int error);
};

namespace {

int ReadPngBytes(spng_ctx*, void* user, void* to, size_t length) {
    auto& decoder = *static_cast<PngReader::Decoder*>(user);
    try {
        const size_t got = decoder.bytes.Read(decoder.position, static_cast<uint8_t*>(to), length);
        decoder.position += got;
        if (got < length) decoder.endedEarly = true;
        return got == length ? 0 : SPNG_IO_EOF;
    } catch (...) {
        decoder.readFailure = std::current_exception();  // no exception may cross libspng
        return SPNG_IO_ERROR;
    }
}

}  // namespace

// A context that has failed is of no further use: the next row asked for
// starts over, and fails again the same way.
void PngReader::Decoder::Fail(int error) {
    context.reset();
    rowAtHand = -1;
    if (readFailure) std::rethrow_exception(std::exchange(readFailure, nullptr));
    if (error == SPNG_IO_EOF) throw EReadError(kMsgStreamRead);
    if (error == SPNG_EMEM) throw std::bad_alloc();
    // libspng refuses a side longer than its limit before it tells the other.
    if (error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT)
        throw EInvalidGraphic(GraphicCause::TooLarge,
                              TooLongASideMessage("PNG", MaxSide(), error == SPNG_EUSER_WIDTH ? "wide" : "high"));
    // Whatever else libspng finds breaks the format: its header, its chunks
    // or its image data.
    throw EInvalidGraphic(GraphicCause::MalformedData, InvalidMessage(error));
}

// A new context, read up to the image data: the header checked, the palette
// and transparency known.
void PngReader::Decoder::Start() {
    // Each chunk's CRC-32 guards every byte of the compressed data already, so
    // zlib's own Adler-32 of the decompressed bytes is not computed again.
    context.reset(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!context) throw std::bad_alloc();
    position = 0;
    endedEarly = false;
    spng_ctx* ctx = context.get();
    Check(spng_set_png_stream(ctx, ReadPngBytes, this));
    Check(spng_set_image_limits(ctx, MaxSide(), MaxSide()));
    Check(spng_set_chunk_limits(ctx, kMaxChunkBytes, kMaxChunkCacheBytes));

    spng_ihdr header;
    Check(spng_get_ihdr(ctx, &header));
    if (uint64_t{header.width} * header.height > maxPixels)
        throw EInvalidGraphic(GraphicCause::TooLarge, TooLargeMessage("PNG", header.width, header.height, maxPixels));
    Check(spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE));
    ReadLayout(header);
}

void PngReader::Decoder::ReadLayout(const spng_ihdr& header) {
    PngLayout read;
    read.width = header.width;
    read.height = header.height;
    read.colourType = header.color_type;
    read.bitDepth = header.bit_depth;
    read.interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
    spng_ctx* ctx = context.get();
    spng_trns transparency;
    const bool hasTransparency = spng_get_trns(ctx, &transparency) == 0;
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
        // libspng requires the palette of an indexed image before its data.
        spng_plte palette;
        Check(spng_get_plte(ctx, &palette));
        read.paletteSize = static_cast<int>(palette.n_entries);
        for (uint32_t i = 0; i < palette.n_entries; ++i) {
            const spng_plte_entry& entry = palette.entries[i];
            const uint32_t alpha = hasTransparency && i < transparency.n_type3_entries ? transparency.type3_alpha[i] : 255;
            read.palette[i] = uint32_t{entry.red} | uint32_t{entry.green} << 8 | uint32_t{entry.blue} << 16 | alpha << 24;
        }
    } else if (hasTransparency) {
        read.hasKey = true;
        read.keyGrey = transparency.gray;
        read.keyRed = transparency.red;
        read.keyGreen = transparency.green;
        read.keyBlue = transparency.blue;
    }

    if (rowBytes != 0 && (read.width != layout.width || read.height != layout.height ||
                          read.colourType != layout.colourType || read.bitDepth != layout.bitDepth ||
                          read.interlaced != layout.interlaced))
        throw EReadError(kMsgStreamRead);  // the file changed while it was read
    layout = read;
    rowBytes = PngRowBytes(layout);
}

void PngReader::Decoder::Load() {
    Start();
    if (layout.interlaced) {
        DecodeWhole();
    } else {
        row = std::make_unique_for_overwrite<uint8_t[]>(rowBytes);
        DecodeRowsUpTo(0);
    }
}

void PngReader::Decoder::DecodeRowsUpTo(int y) {
    if (y == rowAtHand) return;
    if (!context || y < rowAtHand) {
        rowAtHand = -1;
        Start();
    }
    while (rowAtHand < y) {
        const int error = spng_decode_row(context.get(), row.get(), rowBytes);
        if (error != 0 && error != SPNG_EOI) Fail(error);
        ++rowAtHand;
    }
    if (rowAtHand == static_cast<int>(layout.height) - 1) ReadToTheEnd();
}

// Every pass's rows, each into its place. Stored rows take the pass's
// pixels straight from libspng, which leaves the others as they are; colours
// are made from a scratch row, a pass's columns at a time.
void PngReader::Decoder::DecodeWhole() {
    const size_t width = layout.width;
    wholeAsColours = rowBytes > 4 * width;
    const size_t wholeRowBytes = wholeAsColours ? 4 * width : rowBytes;
    // calloc: the system zeroes the pages as they are first touched.
    whole.reset(static_cast<uint8_t*>(std::calloc(layout.height, wholeRowBytes)));
    if (!whole) throw std::bad_alloc();
    std::unique_ptr<uint8_t[]> scratch;
    if (wholeAsColours) scratch = std::make_unique<uint8_t[]>(rowBytes);

    spng_ctx* ctx = context.get();
    spng_row_info info;
    int error;
    while ((error = spng_get_row_info(ctx, &info)) == 0) {
        uint8_t* target = whole.get() + size_t{info.row_num} * wholeRowBytes;
        error = spng_decode_row(ctx, wholeAsColours ? scratch.get() : target, rowBytes);
        if (error != 0 && error != SPNG_EOI) Fail(error);
        if (wholeAsColours) {
            auto* colours = reinterpret_cast<uint32_t*>(target);
            const size_t step = kPassColumnStep[info.pass];
            for (size_t x = kPassFirstColumn[info.pass]; x < width; x += step)
                PngRowToColours(layout, scratch.get(), x, 1, colours + x);
        }
        if (error == SPNG_EOI) break;
    }
    if (error != SPNG_EOI) Fail(error);
    ReadToTheEnd();
    context.reset();
    bytes.Release();
}

// The chunks after the image data, up to IEND: the last image data chunk's
// checksum is read only there. libspng passes over a file that ends inside
// IEND's own checksum as if it were whole; such a file ends too early like
// one cut anywhere before.
void PngReader::Decoder::ReadToTheEnd() {
    Check(spng_decode_chunks(context.get()));
    if (endedEarly) Fail(SPNG_IO_EOF);
}

const uint8_t* PngReader::Decoder::WholeRow(int y) const {
    const size_t wholeRowBytes = wholeAsColours ? 4 * size_t{layout.width} : rowBytes;
    return whole.get() + static_cast<size_t>(y) * wholeRowBytes;
}

PngReader::PngReader() = default;
PngReader::~PngReader() = default;

void PngReader::LoadFromFile(std::unique_ptr<InputFile> file) {
    auto decoder = std::make_unique<Decoder>();
    decoder->bytes.UseFile(std::move(file));
    decoder->Load();
    decoder_ = std::move(decoder);
}

void PngReader::LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels) {
    auto decoder = std::make_unique<Decoder>();
    decoder->bytes.UseMemory(bytes, size);
    decoder->maxPixels = std::min(maxPixels, kMaxPixels);
    decoder->Load();
    decoder_ = std::move(decoder);
}

int PngReader::Width() const { return decoder_ ? static_cast<int>(decoder_->layout.width) : 0; }
int PngReader::Height() const { return decoder_ ? static_cast<int>(decoder_->layout.height) : 0; }

void PngReader::ReadRow(int y, size_t from, size_t count, uint32_t* colours) const {
    const size_t width = static_cast<size_t>(Width());
    if (!decoder_ || y < 0 || y >= Height() || from > width || count > width - from)
        throw std::out_of_range("PngReader::ReadRow: no such pixels");
    if (count == 0) return;
    Decoder& decoder = *decoder_;  // its row at hand may change
    if (decoder.layout.interlaced) {
        const uint8_t* row = decoder.WholeRow(y);
        if (decoder.wholeAsColours)
            std::memcpy(colours, row + 4 * from, 4 * count);
        else
            PngRowToColours(decoder.layout, row, from, count, colours);
        return;
    }
    decoder.DecodeRowsUpTo(y);
    PngRowToColours(decoder.layout, decoder.row.get(), from, count, colours);
}
