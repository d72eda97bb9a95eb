// Choosing the decoder for an image file.
#include "image/image.h"

#include "image/bmp_reader.h"

std::unique_ptr<ImageReader> LoadImageFile(const std::string& path) {
    auto image = std::make_unique<BmpReader>();
    image->LoadFromFile(path);
    return image;
}
