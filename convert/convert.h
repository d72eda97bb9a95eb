// One image in, one Tsa packet out.
//
//   EncodePacket    the packet of an image, in memory: the form chosen, its
//                   header and the tokens of the compressed body
//   WritePacket     that packet's bytes to a file or a buffer
//   ConvertBitmap   a BMP file to a packet file: load, encode, write
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packet/packet.h"

class AtomicFileWriter;
class ByteBuffer;
class ImageReader;

// A packet ready to be written: the form chosen and its header, and the
// tokens of the compressed body, made either way. A raw body is not held at
// all: WritePacket makes its words again from the image, a block at a time,
// as it writes them.
struct EncodedPacket {
    PacketForm form = PacketForm::Raw;
    uint8_t header[kCompressedHeaderSize] = {};
    size_t headerSize = 0;
    std::unique_ptr<uint8_t[]> tokens;
    size_t tokenBytes = 0;
};

// Makes the image's pixel words a piece of a row at a time, encodes them and
// chooses the form: compressed only when strictly smaller, raw on a tie.
// A failed allocation of the token buffer is std::bad_alloc.
EncodedPacket EncodePacket(const ImageReader& image, int32_t number);

// Writes the packet's bytes, header first; `image` is the one it was encoded
// from. Errors are those of the output.
void WritePacket(const EncodedPacket& packet, const ImageReader& image, AtomicFileWriter& output);
void WritePacket(const EncodedPacket& packet, const ImageReader& image, ByteBuffer& output);

// Loads the image, encodes it in memory and writes the packet to the output
// path; the output is created only once the packet is encoded, so an input
// that fails to load never touches it. Nothing at the output path changes
// unless the whole packet was written. Errors are the platform's E-classes;
// a failed allocation of the working arrays is std::bad_alloc.
void ConvertBitmap(const std::string& inputPath, const std::string& outputPath, int32_t number);

// Fills words with the image's Width() x Height() pixel words as a packet
// stores them (ToStoredWord), row-major from the top row.
void MakePixelWords(const ImageReader& image, uint16_t* words);
