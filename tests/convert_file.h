// A whole conversion in one call, for the tests that convert one file at a
// time. (pixbake itself puts each packet in place at its file's turn.)
#pragma once

#include <cstdint>
#include <string>

#include "convert/convert.h"
#include "platform/atomic_file_writer.h"

// Loads the image, encodes it into the output path and puts the packet in
// place; a failure leaves the output path as it was.
inline void ConvertBitmap(const std::string& inputPath, const std::string& outputPath, int32_t number,
                          const ConvertSettings& settings = {}) {
    ConvertBitmapUncommitted(inputPath, outputPath, number, settings)->Commit();
}
