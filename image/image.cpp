// Choosing the decoder for an image file: by its first bytes, never by its
// name.
#include "image/image.h"

#include "image/bmp_reader.h"
#include "image/png_reader.h"
#include "platform/input_file.h"

std::unique_ptr<ImageReader> LoadImageFile(const std::string& path, ReadingAhead ahead) {
    auto file = std::make_unique<InputFile>(ahead);
    file->Open(path);
    return LoadImageFile(std::move(file));
}

std::unique_ptr<ImageReader> LoadImageFile(std::unique_ptr<InputFile> file) {
    // Both readers start again from the first byte, which a pipe allows:
    // the piece read here is kept from its start on.
    const size_t got = file->Read(0, 8);
    if (HasPngSignature(file->Data(), got)) {
        auto image = std::make_unique<PngReader>();
        image->LoadFromFile(std::move(file));
        return image;
    }
    auto image = std::make_unique<BmpReader>();
    image->LoadFromFile(std::move(file));
    return image;
}

// The tests' way in, the same for every PNG back end.
void PngReader::LoadFromPathForTesting(const std::string& path) {
    auto file = std::make_unique<InputFile>();
    file->Open(path);
    LoadFromFile(std::move(file));
}
