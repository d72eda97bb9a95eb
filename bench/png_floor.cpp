// The floor for PNG input: decodes a PNG file with libspng row by row, as the
// converter does, and does nothing with the rows. Usage: png_floor FILE.png
#include <cstdio>
#include <vector>

#include <spng.h>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_floor FILE.png\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "png_floor: cannot open %s\n", argv[1]);
        return 1;
    }
    spng_ctx* png = spng_ctx_new(0);
    spng_set_png_file(png, file);
    size_t size = 0;
    int error = spng_decoded_image_size(png, SPNG_FMT_RAW, &size);
    spng_ihdr ihdr = {};
    if (error == 0) error = spng_get_ihdr(png, &ihdr);
    if (error == 0) error = spng_decode_image(png, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    std::vector<unsigned char> row(ihdr.height == 0 ? 0 : size / ihdr.height);
    while (error == 0) error = spng_decode_row(png, row.data(), row.size());
    spng_ctx_free(png);
    std::fclose(file);
    if (error != SPNG_EOI) {
        std::fprintf(stderr, "png_floor: %s\n", spng_strerror(error));
        return 1;
    }
    return 0;
}
