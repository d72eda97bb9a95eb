// One image in, one Tsa packet out.
//
//   EncodePacket    an image's packet, written to a file or a buffer as it
//                   is encoded
//   ConvertBitmap   a BMP file to a packet file: load, then encode into the
//                   output
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "packet/packet.h"

class AtomicFileWriter;
class ByteBuffer;
class ImageReader;

// Makes the image's pixel words a piece of a row at a time, encodes them and
// writes the packet, header first: compressed only when strictly smaller
// than raw, raw on a tie. Returns the form written. The tokens go out as
// they are made; once they can no longer win, the output starts over with
// the raw form. A buffer gets the packet appended; a file that cannot start
// over (a FIFO, a device) gets it only once the form is known, the tokens
// held in memory meanwhile. Errors are those of the output and the image;
// a failed allocation is std::bad_alloc.
PacketForm EncodePacket(const ImageReader& image, int32_t number, AtomicFileWriter& output);
PacketForm EncodePacket(const ImageReader& image, int32_t number, ByteBuffer& output);

// Loads the image and encodes it into the output path; the output is created
// only once the image has loaded, so an input that fails to load never
// touches it. Nothing at the output path changes unless the whole packet was
// written. Errors are the platform's E-classes; a failed allocation of the
// working arrays is std::bad_alloc.
void ConvertBitmap(const std::string& inputPath, const std::string& outputPath, int32_t number);

// Fills words with the image's Width() x Height() pixel words as a packet
// stores them (ToStoredWord), row-major from the top row.
void MakePixelWords(const ImageReader& image, uint16_t* words);
