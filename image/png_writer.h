// An image as an 8-bit RGB + alpha PNG, the picture with real transparency
// that `tsatool unpack --png` makes of a packet, which any viewer shows and
// pixbake converts back. The system's encoder compresses it: libspng
// (png_writer_spng.cpp), or the system's codecs on Windows
// (png_writer_wic.cpp).
#pragma once

#include "image/image.h"
#include "platform/byte_buffer.h"

// Appends the image to out as a PNG, every pixel its colour with its alpha
// (opaque in an image without alpha). An empty image (0 x 0) is written as
// no bytes at all, which is what pixbake reads as empty (a PNG cannot be 0
// pixels wide). The image holds no more than kMaxPixels pixels, as every
// image that pixbake reads does. Throws Exception with the encoder's reason
// should it fail, std::bad_alloc when memory runs out.
void WritePngRgba8(const ImageReader& image, ByteBuffer& out);
