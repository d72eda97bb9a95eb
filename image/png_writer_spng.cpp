// The PNG through libspng's encoder: a row at a time into libspng's
// own buffer, which is then appended to the caller's, so that no second copy
// of the picture is held.
#include "image/png_writer.h"

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

struct FreeContext {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

void Check(int error) {
    if (error == SPNG_EMEM) throw std::bad_alloc();
    if (error != 0) throw Exception(std::string("cannot encode the PNG: ") + spng_strerror(error));
}

}  // namespace

void WritePngRgba8(const ImageReader& image, ByteBuffer& out) {
    const uint64_t width = static_cast<uint64_t>(image.Width()), height = static_cast<uint64_t>(image.Height());
    if (width * height == 0) return;
    if (width * height > kMaxPixels) throw std::logic_error("WritePngRgba8: more than kMaxPixels pixels");

    const std::unique_ptr<spng_ctx, FreeContext> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) throw std::bad_alloc();
    spng_ctx* const png = context.get();
    Check(spng_set_option(png, SPNG_ENCODE_TO_BUFFER, 1));
    spng_ihdr header = {};
    header.width = static_cast<uint32_t>(width);  // at most kMaxPixels
    header.height = static_cast<uint32_t>(height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    Check(spng_set_ihdr(png, &header));
    Check(spng_encode_image(png, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

    const size_t columns = static_cast<size_t>(width);
    const uint32_t opaque = image.HasAlpha() ? 0 : 0xFF000000u;
    std::vector<uint32_t> colours(columns);
    std::vector<uint8_t> row(4 * columns);
    for (size_t y = 0; y < height; ++y) {
        image.ReadRow(static_cast<int>(y), 0, columns, colours.data());
        for (size_t x = 0; x < columns; ++x) {
            const uint32_t pixel = colours[x] | opaque;  // 0xAABBGGRR: the bytes R, G, B, A
            for (size_t byte = 0; byte < 4; ++byte) row[4 * x + byte] = static_cast<uint8_t>(pixel >> 8 * byte);
        }
        const int error = spng_encode_row(png, row.data(), 4 * columns);
        if (error != SPNG_EOI) Check(error);  // the last row ends the image and writes IEND
    }

    size_t length = 0;
    int error = 0;
    const std::unique_ptr<void, decltype(&std::free)> file(spng_get_png_buffer(png, &length, &error), &std::free);
    if (!file) Check(error != 0 ? error : SPNG_EINTERNAL);
    out.Write(file.get(), length);
}
