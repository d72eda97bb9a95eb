// The PNG through the system's PNG encoder on Windows, into a stream
// in memory that is then appended to the caller's buffer. The encoder takes
// blue, green, red, alpha (32bppBGRA), which it stores as 8-bit RGB + alpha,
// a block of rows at a time.
#include "image/png_writer.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/wic.h"
#include "platform/errors.h"

namespace {

// Rows are handed to the encoder in blocks of about this many bytes.
constexpr size_t kBlockBytes = size_t{1} << 20;

void Check(HRESULT result, const char* what) {
    if (result == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(result)) throw Exception(std::string("cannot encode the PNG: ") + what + ": " + WicErrorText(result));
}

// The encoded file: the stream's bytes from its start to its size.
void AppendStream(IStream* stream, ByteBuffer& out) {
    STATSTG facts = {};
    Check(stream->Stat(&facts, STATFLAG_NONAME), "stream size");
    HGLOBAL memory = nullptr;
    Check(GetHGlobalFromStream(stream, &memory), "stream memory");
    const void* bytes = GlobalLock(memory);
    if (bytes == nullptr) throw std::bad_alloc();
    try {
        out.Write(bytes, static_cast<size_t>(facts.cbSize.QuadPart));
    } catch (...) {
        GlobalUnlock(memory);
        throw;
    }
    GlobalUnlock(memory);
}

}  // namespace

void WritePngRgba8(const ImageReader& image, ByteBuffer& out) {
    const uint64_t width = static_cast<uint64_t>(image.Width()), height = static_cast<uint64_t>(image.Height());
    if (width * height == 0) return;
    if (width * height > kMaxPixels) throw std::logic_error("WritePngRgba8: more than kMaxPixels pixels");

    const WicSession codecs;
    ComPtr<IStream> stream;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf()), "stream");
    ComPtr<IWICBitmapEncoder> encoder;
    Check(codecs.Factory()->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.GetAddressOf()), "encoder");
    Check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "encoder");
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    Check(encoder->CreateNewFrame(frame.GetAddressOf(), options.GetAddressOf()), "frame");
    Check(frame->Initialize(options.Get()), "frame");
    Check(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height)), "size");  // at most kMaxPixels
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    Check(frame->SetPixelFormat(&format), "pixel format");
    if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
        throw Exception("cannot encode the PNG: the system's encoder does not take 8-bit RGB + alpha");

    const size_t columns = static_cast<size_t>(width);
    const size_t stride = 4 * columns;  // below 2^30: at most kMaxPixels pixels
    const size_t blockRows = std::max<size_t>(1, kBlockBytes / stride);
    const uint32_t opaque = image.HasAlpha() ? 0 : 0xFF000000u;
    std::vector<uint32_t> colours(columns);
    std::vector<uint8_t> block(stride * std::min<size_t>(blockRows, static_cast<size_t>(height)));
    for (size_t first = 0; first < height; first += blockRows) {
        const size_t rows = std::min<size_t>(blockRows, static_cast<size_t>(height) - first);
        for (size_t r = 0; r < rows; ++r) {
            image.ReadRow(static_cast<int>(first + r), 0, columns, colours.data());
            uint8_t* to = block.data() + r * stride;
            for (size_t x = 0; x < columns; ++x, to += 4) {
                const uint32_t pixel = colours[x] | opaque;  // 0xAABBGGRR
                to[0] = static_cast<uint8_t>(pixel >> 16);
                to[1] = static_cast<uint8_t>(pixel >> 8);
                to[2] = static_cast<uint8_t>(pixel);
                to[3] = static_cast<uint8_t>(pixel >> 24);
            }
        }
        Check(frame->WritePixels(static_cast<UINT>(rows), static_cast<UINT>(stride), static_cast<UINT>(rows * stride),
                                 block.data()),
              "pixels");
    }
    Check(frame->Commit(), "frame");
    Check(encoder->Commit(), "file");
    AppendStream(stream.Get(), out);
}
