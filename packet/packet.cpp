// The Tsa packet's writer: the header and the run-length encoder. The format
// is described in tsa(5) (man/tsa.5); packet_reader.cpp reads packets back.
#include "packet/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/little_endian.h"
#include "platform/simd_level.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr char kMagic[16] = {'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e',
                             't', 'A', 'r', 'c', 'h', 'i', 'v', 'e'};
constexpr uint8_t kFlagCompressed = 0x88;
constexpr uint8_t kFlagRaw = 0x08;
constexpr size_t kRunLimit = 126;

uint8_t* PutWord(uint8_t* out, uint16_t word) {
    WriteLe16(out, word);
    return out + 2;
}

}  // namespace

size_t WritePacketHeader(uint8_t (&header)[kCompressedHeaderSize], PacketForm form, int32_t number,
                         uint32_t width, uint32_t height) {
    std::memset(header, 0, sizeof header);
    std::memcpy(header, kMagic, sizeof kMagic);
    WriteLe32(header + 16, static_cast<uint32_t>(number));
    header[20] = static_cast<uint8_t>(width);
    header[21] = static_cast<uint8_t>(height);
    header[22] = form == PacketForm::Compressed ? kFlagCompressed : kFlagRaw;
    return form == PacketForm::Compressed ? kCompressedHeaderSize : kRawHeaderSize;
}

void WritePacketHeader(ByteBuffer& packet, PacketForm form, int32_t number, uint32_t width,
                       uint32_t height) {
    uint8_t header[kCompressedHeaderSize];
    packet.Write(header, WritePacketHeader(header, form, number, width, height));
}

namespace {

// The scans below compare eight words at a time with SSE2, part of every
// x86-64 processor, unless the vector level in use is the plain one
// (platform/simd_level.h): kVector false gives their plain loops alone, which
// the tests run at that level. The level is asked once per call of the
// encoder, not per token.
bool VectorScans() {
    static const bool vector = SimdLevelInUse() != SimdLevel::Plain;
    return vector;
}

// The length of the run of words[from], at most `limit` (>= 1) words.
template <bool kVector>
size_t RunLength(const uint16_t* words, size_t from, size_t limit) {
    const uint16_t word = words[from];
    size_t run = 1;
#ifdef __SSE2__
    // Eight neighbours at a time; long runs are what this format is for.
    if constexpr (kVector) {
        const __m128i same = _mm_set1_epi16(static_cast<short>(word));
        for (; run + 8 <= limit; run += 8) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + from + run));
            const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(next, same))) & 0xFFFF;
            if (differ != 0) return run + static_cast<size_t>(std::countr_zero(differ)) / 2;
        }
    }
#endif
    while (run < limit && words[from + run] == word) ++run;
    return run;
}

// How many words from `from` on differ from their right neighbour, counting
// at most `limit` of them (limit never reaches the last word).
template <bool kVector>
size_t LiteralLength(const uint16_t* words, size_t from, size_t limit) {
    size_t taken = 0;
#ifdef __SSE2__
    if constexpr (kVector) {
        for (; taken + 8 <= limit; taken += 8) {
            const uint16_t* at = words + from + taken;
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
            const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(here, right)));
            if (equal != 0) return taken + static_cast<size_t>(std::countr_zero(equal)) / 2;
        }
    }
#endif
    while (taken < limit && words[from + taken] != words[from + taken + 1]) ++taken;
    return taken;
}

// Where tokens go: written out, or only counted.
struct TokenWriter {
    uint8_t*& out;
    void Run(size_t count, uint16_t word) {
        *out++ = static_cast<uint8_t>(count);
        out = PutWord(out, word);
    }
    void Literal(const uint16_t* words, size_t count) {
        *out++ = static_cast<uint8_t>(256 - count);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, words, count * 2);
            out += count * 2;
        } else {
            for (size_t j = 0; j < count; ++j) out = PutWord(out, words[j]);
        }
    }
};

struct TokenCounter {
    size_t bytes = 0;
    void Run(size_t, uint16_t) { bytes += 3; }
    void Literal(const uint16_t*, size_t count) { bytes += 1 + 2 * count; }
};

// One pass: a run of two or more equal words becomes a run token; words that
// differ from their right neighbour gather into a literal, which stops before
// an equal pair, at the run limit, or before the last word. The last word is
// always covered by a run token, of count 1 when it stands alone.
//
// Hands the tokens of words[0] on to the sink and returns how many words
// they cover. With `more` set, further words follow these n: a token is
// made only where the words at hand settle it, which takes the run limit
// plus one words of look-ahead (a literal looks one word past its end).
template <bool kVector, typename Sink>
size_t EncodeSomeWith(const uint16_t* words, size_t n, bool more, Sink& sink) {
    size_t i = 0;
    while (more ? n - i > kRunLimit + 1 : i < n) {
        const size_t run = RunLength<kVector>(words, i, std::min(kRunLimit, n - i));
        if (run >= 2 || i + 1 == n) {
            sink.Run(run, words[i]);
            i += run;
            continue;
        }
        // Here words[i] differs from words[i + 1], so the literal holds at
        // least that one word.
        const size_t literal = LiteralLength<kVector>(words, i, std::min(kRunLimit, n - 1 - i));
        sink.Literal(words + i, literal);
        i += literal;
    }
    return i;
}

template <typename Sink>
size_t EncodeSome(const uint16_t* words, size_t n, bool more, Sink& sink) {
    return VectorScans() ? EncodeSomeWith<true>(words, n, more, sink) : EncodeSomeWith<false>(words, n, more, sink);
}

}  // namespace

size_t EncodeRuns(const uint16_t* words, size_t n, uint8_t* out) {
    uint8_t* end = out;
    TokenWriter writer{end};
    EncodeSome(words, n, false, writer);
    return static_cast<size_t>(end - out);
}

size_t MeasureRuns(const uint16_t* words, size_t n) {
    TokenCounter counter;
    EncodeSome(words, n, false, counter);
    return counter.bytes;
}

uint16_t* RunEncoder::Space(size_t n) {
    if (buffer_.size() < held_ + n) buffer_.resize(held_ + n);
    return buffer_.data() + held_;
}

void RunEncoder::Encode(size_t n) {
    const size_t total = held_ + n;
    TokenWriter writer{out_};
    const size_t done = EncodeSome(buffer_.data(), total, true, writer);
    held_ = total - done;
    std::memmove(buffer_.data(), buffer_.data() + done, held_ * sizeof(uint16_t));
}

void RunEncoder::Append(const uint16_t* words, size_t n) {
    std::copy(words, words + n, Space(n));
    Encode(n);
}

size_t RunEncoder::Finish() {
    TokenWriter writer{out_};
    EncodeSome(buffer_.data(), held_, false, writer);
    held_ = 0;
    return Length();
}
