/* tsa.h compiled as C: the test suite builds this with the project's C
 * compiler and runs it, and compiles it again under gcc and clang as C99
 * and as C++, and for a 16-bit and a big-endian processor, every warning an
 * error. Nothing but tsa.h is included, so it builds freestanding too.
 *
 * main returns 0, or the number of the first check that failed. */
#include "tsa.h" /* the declarations alone, then again with the code */
#define TSA_IMPLEMENTATION
#include "tsa.h"

/* The 8 x 2 packet number 7 of tsa(5): eleven transparent pixels, then red,
   red, green, blue and white. */
static const unsigned char example[] = {
    'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e', 't', 'A', 'r', 'c', 'h', 'i', 'v', 'e',
    0x07, 0x00, 0x00, 0x00, 0x08, 0x02, 0x88, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0B, 0x00, 0xE0, 0x02, 0x00, 0xF8, 0xFE, 0xE0, 0x07, 0x1F, 0x00, 0x01, 0xFF, 0xFF};

/* A raw 2 x 8 packet: 0x1234, a transparent pixel, then black. */
static const unsigned char raw_example[24 + 32] = {
    'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e', 't', 'A', 'r', 'c', 'h', 'i', 'v', 'e',
    0x07, 0x00, 0x00, 0x00, 0x02, 0x08, 0x08, 0x00, 0x34, 0x12, 0x00, 0xE0};

static const uint16_t words[16] = {0xE000, 0xE000, 0xE000, 0xE000, 0xE000, 0xE000, 0xE000, 0xE000,
                                   0xE000, 0xE000, 0xE000, 0xF800, 0xF800, 0x07E0, 0x001F, 0xFFFF};

/* The example parsed once, then decoded, streamed for a display (high
   byte first, transparent pixels as the background 0x1234) and blitted. */
static int CheckSprite(void)
{
    tsa_sprite sprite;
    tsa_stream stream;
    uint16_t out[16];
    unsigned char row[16], fb[2][8];
    int i;

    if (tsa_sprite_parse(&sprite, example, sizeof example, 0) != 0 || sprite.width != 8 || sprite.height != 2)
        return 20;
    if (tsa_sprite_decode(&sprite, out, 16) != 16) return 21;
    for (i = 0; i < 16; ++i)
        if (out[i] != words[i]) return 22;
    if (tsa_sprite_stream(&stream, &sprite) != 0) return 23;
    for (i = 0; i < 16; ++i) {
        const unsigned word = words[i] == TSA_TRANSPARENT ? 0x1234u : words[i];
        if (i % 8 == 0 &&
            tsa_stream_row_flags(&stream, row, TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND, 0x1234) != 1)
            return 24;
        if (row[2 * (i % 8)] != word >> 8 || row[2 * (i % 8) + 1] != (word & 0xFFu)) return 25;
    }
    if (tsa_stream_row_flags(&stream, row, 0, 0) != 0) return 26;
    for (i = 0; i < 16; ++i) fb[i / 8][i % 8] = 0x11;
    if (tsa_sprite_blit(&sprite, fb, 4, 2, 8, -4, 0, TSA_BLIT_BIG_ENDIAN) != 0) return 27;
    if (fb[0][0] != 0x11 || fb[1][0] != 0xF8 || fb[1][7] != 0xFF) return 28;
    if (tsa_sprite_parse(&sprite, example, sizeof example - 1, 0) != TSA_E_PAST_END ||
        tsa_sprite_decode(&sprite, out, 16) != TSA_E_PAST_END)
        return 29;
    return 0;
}

static int Check(void)
{
    tsa_info info;
    tsa_stream stream;
    uint32_t width = 0, height = 0;
    uint16_t out[16], row[8];
    unsigned char fb[4][8]; /* 4 x 4 words, big-endian */
    int i, rows = 0;

    if (tsa_parse(example, sizeof example, &info) != 0) return 1;
    if (info.number != 7 || !info.compressed || info.pixels != 16 || info.width_byte != 8) return 2;
    if (tsa_size(&info, &width, &height) != 0 || width != 8 || height != 2) return 3;
    if (tsa_size_at(&info, 1, &width, &height) != 1 || width != 0 || height != 0) return 3;
    if (tsa_decode(example, sizeof example, out, 16) != 16) return 4;
    for (i = 0; i < 16; ++i)
        if (out[i] != words[i]) return 5;
    if (tsa_decode(example, sizeof example, out, 15) != TSA_E_CAPACITY) return 6;
    if (tsa_decode(example, sizeof example - 1, out, 16) != TSA_E_PAST_END) return 7;

    if (tsa_stream_begin(&stream, example, sizeof example, 0) != 0 || stream.width != 8) return 8;
    while (tsa_stream_row(&stream, row) == 1)
        if (row[7] != words[8 * rows++ + 7]) return 9;
    if (rows != 2) return 10;

    /* The right half of the packet lands on the left half of the
       framebuffer's second row: red, green, blue, white. */
    for (i = 0; i < 32; ++i) fb[i / 8][i % 8] = 0x11;
    if (tsa_blit(example, sizeof example, 8, fb, 4, 4, 8, -4, 0, TSA_BLIT_BIG_ENDIAN) != 0) return 11;
    if (fb[0][0] != 0x11 || fb[1][0] != 0xF8 || fb[1][1] != 0x00 || fb[1][2] != 0x07 || fb[1][3] != 0xE0 ||
        fb[1][7] != 0xFF || fb[2][0] != 0x11)
        return 12;
#ifndef TSA_NO_STRERROR
    if (tsa_strerror(TSA_E_FORM)[0] == '\0') return 13;
#endif
    if (tsa_decode(raw_example, sizeof raw_example, out, 16) != 16 || out[0] != 0x1234 || out[1] != 0xE000 ||
        out[15] != 0)
        return 14;
    return CheckSprite();
}

int main(void)
{
    return Check();
}
