/* tsa.h on any machine with a C99 compiler: built natively and for other
 * processors (big-endian, 32-bit), run there under an emulator, by
 * run_cross_tests.sh.
 *
 * Two parts:
 *
 *  1. A table of small packets written out byte by byte, each with the
 *     colours it holds or the error it is, run through every call of tsa.h
 *     (the `calls` table), once where the compiler put it and once at an odd
 *     address. A failure is a line on standard error and exit status 1.
 *
 *  2. Packet files named on the command line: one line each on standard
 *     output, with a hash of what every call makes of it (the `digests`
 *     table). Each call is also checked against the decoded words here, but
 *     the lines are the point: the words are hashed as little-endian bytes,
 *     so two machines that decode the same packets to the same colours print
 *     the same lines, whatever their byte order or word size.
 *
 * `--machine` prints the byte order and pointer size, for the script to be
 * sure where a run took place.
 *
 * A new call of tsa.h is one more function in `calls` (checked against a
 * case's colours) and, if it draws or hands over pixels, one in `digests`.
 */
#define TSA_IMPLEMENTATION
#include "tsa.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------------
   Packets written out by hand. */

#define MAGIC 'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e', 't', 'A', 'r', 'c', 'h', 'i', 'v', 'e'
#define NUMBER(n) (n) & 0xFF, ((n) >> 8) & 0xFF, ((n) >> 16) & 0xFF, ((n) >> 24) & 0xFF
#define RAW_HEADER(n, w, h) MAGIC, NUMBER(n), w, h, 0x08, 0x00
#define COMPRESSED_HEADER(n, w, h) MAGIC, NUMBER(n), w, h, 0x88, 0x00, 0, 0, 0, 0, 0, 0, 0, 0
#define W(word) (word) & 0xFF, (word) >> 8 /* a pixel word, low byte first */

/* Colours are given as spans of one word: {3, 0x001F} is three blue pixels. */
struct span {
    uint32_t count;
    uint16_t word;
};

/* The 8 x 2 packet 7 of tsa(5): eleven transparent
   pixels, then red, red, green, blue and white. */
static const unsigned char runs_8x2[] = {COMPRESSED_HEADER(7, 8, 2), 0x0B, W(0xE000), 0x02, W(0xF800),
                                         0xFE, W(0x07E0), W(0x001F), 0x01, W(0xFFFF)};
static const struct span runs_8x2_colours[] = {{11, 0xE000}, {2, 0xF800}, {1, 0x07E0}, {1, 0x001F}, {1, 0xFFFF}};

/* Odd width and height; words with the top bit set; the transparent code
   and its neighbour. The number is -2. */
static const unsigned char raw_3x3[] = {RAW_HEADER(0xFFFFFFFEu, 3, 3), W(0x0001), W(0x8000), W(0xFFFF),
                                        W(0xE000), W(0x00FF), W(0xFF00), W(0x1234), W(0x4321), W(0xE001)};
static const struct span raw_3x3_colours[] = {{1, 0x0001}, {1, 0x8000}, {1, 0xFFFF}, {1, 0xE000}, {1, 0x00FF},
                                              {1, 0xFF00}, {1, 0x1234}, {1, 0x4321}, {1, 0xE001}};

static const unsigned char raw_1x1[] = {RAW_HEADER(0x12345678, 1, 1), W(0xE000)};
static const struct span raw_1x1_colours[] = {{1, 0xE000}};

/* A run, a literal with transparent pixels, and the last pixel alone. The
   number is the lowest there is. */
static const unsigned char mixed_5x3[] = {COMPRESSED_HEADER(0x80000000u, 5, 3), 0x07, W(0x07E0), 0xF9,
                                          W(0xE000), W(0x001F), W(0xF800), W(0xE000), W(0x1234), W(0xABCD),
                                          W(0x0000), 0x01, W(0x5555)};
static const struct span mixed_5x3_colours[] = {{7, 0x07E0}, {1, 0xE000}, {1, 0x001F}, {1, 0xF800}, {1, 0xE000},
                                                {1, 0x1234}, {1, 0xABCD}, {1, 0x0000}, {1, 0x5555}};

/* 256 wide: a width byte of 0. The longest runs, then a literal. */
static const unsigned char wide_256x1[] = {COMPRESSED_HEADER(3, 0, 1), 0x7E, W(0x001F), 0x7E, W(0xE000),
                                           0xFC, W(1), W(2), W(3), W(4)};
static const struct span wide_256x1_colours[] = {{126, 0x001F}, {126, 0xE000}, {1, 1}, {1, 2}, {1, 3}, {1, 4}};

/* 257 pixels with width and height bytes 1: 1 x 257 and 257 x 1 both fit. */
static const unsigned char two_sizes[] = {COMPRESSED_HEADER(1, 1, 1), 0x7E, W(0xF800), 0x7E, W(0x07E0),
                                          0xFB, W(1), W(2), W(3), W(4), W(0xE000)};
static const struct span two_sizes_colours[] = {{126, 0xF800}, {126, 0x07E0}, {1, 1}, {1, 2}, {1, 3}, {1, 4},
                                                {1, 0xE000}};

static const unsigned char empty[] = {COMPRESSED_HEADER(0, 0, 0)};

/* Malformed packets. */
static const unsigned char short_header[] = {MAGIC, NUMBER(0)};
static const unsigned char no_magic[] = {'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e', 't', 'A', 'r', 'c', 'h', 'i', 'v',
                                         'E', NUMBER(0), 1, 1, 0x08, 0x00, W(0)};
static const unsigned char unknown_form[] = {MAGIC, NUMBER(0), 1, 1, 0x48, 0x00, W(0)};
static const unsigned char compressed_cut[] = {MAGIC, NUMBER(0), 1, 1, 0x88, 0x00, 0, 0, 0, 0};
static const unsigned char raw_odd[] = {RAW_HEADER(0, 1, 1), W(0), 0x00};
static const unsigned char count_00[] = {COMPRESSED_HEADER(0, 3, 1), 0x02, W(1), 0x00, W(1)};
static const unsigned char count_7f[] = {COMPRESSED_HEADER(0, 3, 1), 0x02, W(1), 0x7F, W(1)};
static const unsigned char count_80[] = {COMPRESSED_HEADER(0, 3, 1), 0x02, W(1), 0x80, W(1)};
static const unsigned char count_81[] = {COMPRESSED_HEADER(0, 3, 1), 0x02, W(1), 0x81, W(1)};
static const unsigned char run_cut[] = {COMPRESSED_HEADER(0, 2, 1), 0x02, 0x34};
static const unsigned char literal_cut[] = {COMPRESSED_HEADER(0, 2, 1), 0x02, W(1), 0xFE, W(1), 0x00};
static const unsigned char runs_over_4x4[] = {COMPRESSED_HEADER(0, 4, 4), 0x7E, W(1), 0x7E, W(2)};
static const unsigned char raw_short_of_2x2[] = {RAW_HEADER(0, 2, 2), W(1), W(2), W(3)};

/* A packet and what every call makes of it. Fields left out are 0. */
struct packet_case {
    const char *name;
    const unsigned char *bytes;
    size_t size;
    int result;            /* tsa_parse's: 0, or the TSA_E_ code every call gives */
    int32_t number;        /* the fields of tsa_info, for a packet that parses */
    int compressed;
    uint32_t pixels;       /* also after TSA_E_NO_SIZE */
    size_t error_offset;   /* after TSA_E_COUNT and TSA_E_PAST_END */
    uint32_t width;        /* the narrowest size: drawn and streamed at that */
    uint32_t height;
    uint32_t sizes;        /* how many sizes fit */
    const struct span *colours;
    size_t spans;
};

#define BYTES(array) .bytes = array, .size = sizeof array
#define COLOURS(array) .colours = array, .spans = sizeof array / sizeof array[0]
#define SIZE(w, h, n) .width = w, .height = h, .sizes = n

static const struct packet_case cases[] = {
    {"runs 8 x 2, transparent run", BYTES(runs_8x2), .number = 7, .compressed = 1, .pixels = 16, SIZE(8, 2, 1),
     COLOURS(runs_8x2_colours)},
    {"raw 3 x 3", BYTES(raw_3x3), .number = -2, .pixels = 9, SIZE(3, 3, 1), COLOURS(raw_3x3_colours)},
    {"raw 1 x 1 transparent", BYTES(raw_1x1), .number = 0x12345678, .pixels = 1, SIZE(1, 1, 1),
     COLOURS(raw_1x1_colours)},
    {"run, literal, last pixel alone", BYTES(mixed_5x3), .number = -2147483647 - 1, .compressed = 1, .pixels = 15,
     SIZE(5, 3, 1), COLOURS(mixed_5x3_colours)},
    {"256 wide", BYTES(wide_256x1), .number = 3, .compressed = 1, .pixels = 256, SIZE(256, 1, 1),
     COLOURS(wide_256x1_colours)},
    {"1 x 257 or 257 x 1", BYTES(two_sizes), .number = 1, .compressed = 1, .pixels = 257, SIZE(1, 257, 2),
     COLOURS(two_sizes_colours)},
    {"no pixels", BYTES(empty), .compressed = 1, SIZE(0, 0, 1)},
    {"shorter than a header", BYTES(short_header), .result = TSA_E_NOT_PACKET},
    {"no magic", BYTES(no_magic), .result = TSA_E_NOT_PACKET},
    {"unknown form flag", BYTES(unknown_form), .result = TSA_E_FORM},
    {"compressed header cut short", BYTES(compressed_cut), .result = TSA_E_HEADER},
    {"raw body of odd length", BYTES(raw_odd), .result = TSA_E_ODD_RAW},
    {"count byte 0x00", BYTES(count_00), .result = TSA_E_COUNT, .error_offset = 35},
    {"count byte 0x7F", BYTES(count_7f), .result = TSA_E_COUNT, .error_offset = 35},
    {"count byte 0x80", BYTES(count_80), .result = TSA_E_COUNT, .error_offset = 35},
    {"count byte 0x81", BYTES(count_81), .result = TSA_E_COUNT, .error_offset = 35},
    {"run cut short", BYTES(run_cut), .result = TSA_E_PAST_END, .error_offset = 32},
    {"literal past the end", BYTES(literal_cut), .result = TSA_E_PAST_END, .error_offset = 35},
    {"runs overflowing 4 x 4", BYTES(runs_over_4x4), .result = TSA_E_NO_SIZE, .compressed = 1, .pixels = 252},
    {"raw short of 2 x 2", BYTES(raw_short_of_2x2), .result = TSA_E_NO_SIZE, .pixels = 3},
};

/* ---------------------------------------------------------------------
   Helpers. */

static int failures;

static int Fail(const char *name, const char *call, const char *what)
{
    fprintf(stderr, "FAILED: %s: %s: %s\n", name, call, what);
    ++failures;
    return 1;
}

static void *Allocate(size_t bytes)
{
    void *memory = malloc(bytes > 0 ? bytes : 1);
    if (memory == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return memory;
}

/* The case's colours, one word a pixel (at least one word of memory). */
static uint16_t *ExpandColours(const struct packet_case *c)
{
    uint16_t *words = (uint16_t *)Allocate(sizeof(uint16_t) * (c->pixels + 1));
    size_t at = 0, i;
    uint32_t j;
    for (i = 0; i < c->spans; ++i)
        for (j = 0; j < c->colours[i].count; ++j) words[at++] = c->colours[i].word;
    return words;
}

/* FNV-1a over the words, each low byte first: the same on every machine. */
static uint32_t HashWords(const uint16_t *words, size_t n)
{
    uint32_t hash = 2166136261u;
    size_t i;
    for (i = 0; i < n; ++i) {
        hash = (hash ^ (words[i] & 0xFFu)) * 16777619u;
        hash = (hash ^ (unsigned)(words[i] >> 8)) * 16777619u;
    }
    return hash;
}

/* A framebuffer of RGB565 words, host order or high byte first, with one
   word of padding after each row. */
struct framebuffer {
    unsigned char *bytes;
    uint32_t width, height;
    size_t stride;
    int big_endian;
};

static void PutWord(unsigned char *at, uint16_t word, int big_endian)
{
    if (big_endian) {
        at[0] = (unsigned char)(word >> 8);
        at[1] = (unsigned char)(word & 0xFF);
    } else {
        memcpy(at, &word, 2);
    }
}

static uint16_t GetWord(const unsigned char *at, int big_endian)
{
    uint16_t word;
    if (big_endian) return (uint16_t)(at[0] << 8 | at[1]);
    memcpy(&word, at, 2);
    return word;
}

/* Filled with a pattern of words, in the framebuffer's order, that shows
   what was written and where. */
static struct framebuffer MakeFramebuffer(uint32_t width, uint32_t height, int big_endian)
{
    struct framebuffer fb;
    size_t i;
    fb.width = width;
    fb.height = height;
    fb.stride = 2 * ((size_t)width + 1);
    fb.big_endian = big_endian;
    fb.bytes = (unsigned char *)Allocate(fb.stride * height);
    for (i = 0; i < fb.stride * height / 2; ++i) PutWord(fb.bytes + 2 * i, (uint16_t)(0xA5C3u ^ i), big_endian);
    return fb;
}

/* What a blit must make of fb: the plain loop, pixel by pixel. */
static void BlitByHand(const uint16_t *words, uint32_t width, uint32_t height, struct framebuffer *fb, int32_t x,
                       int32_t y)
{
    uint32_t row, col;
    for (row = 0; row < height; ++row) {
        for (col = 0; col < width; ++col) {
            const long fx = (long)x + (long)col, fy = (long)y + (long)row;
            const uint16_t word = words[(size_t)row * width + col];
            if (fx < 0 || fy < 0 || fx >= (long)fb->width || fy >= (long)fb->height || word == TSA_TRANSPARENT)
                continue;
            PutWord(fb->bytes + (size_t)fy * fb->stride + 2 * (size_t)fx, word, fb->big_endian);
        }
    }
}

/* ---------------------------------------------------------------------
   The calls, each checked against a case: `bytes` is the case's packet,
   where the compiler put it or copied to an odd address. */

static int CheckParse(const struct packet_case *c, const unsigned char *bytes)
{
    tsa_info info;
    const int result = tsa_parse(bytes, c->size, &info);
    if (result != c->result) return Fail(c->name, "tsa_parse", "wrong result");
    if (tsa_parse(bytes, c->size, NULL) != c->result) return Fail(c->name, "tsa_parse", "wrong result without info");
    if ((result == 0 || result == TSA_E_NO_SIZE) &&
        (info.number != c->number || info.compressed != c->compressed || info.pixels != c->pixels))
        return Fail(c->name, "tsa_parse", "wrong number, form or pixel count");
    if ((result == TSA_E_COUNT || result == TSA_E_PAST_END) && info.error_offset != c->error_offset)
        return Fail(c->name, "tsa_parse", "wrong error offset");
    return 0;
}

static int CheckSizes(const struct packet_case *c, const unsigned char *bytes)
{
    tsa_info info;
    uint32_t width = 99, height = 99, i;
    if (c->result != 0) return 0;
    (void)tsa_parse(bytes, c->size, &info);
    if (tsa_size(&info, &width, &height) != (c->sizes > 1 ? TSA_AMBIGUOUS : 0) || width != c->width ||
        height != c->height)
        return Fail(c->name, "tsa_size", "wrong size");
    for (i = 0; i < c->sizes; ++i) {
        if (tsa_size_at(&info, i, &width, &height) != (int)c->sizes || (uint64_t)width * height != c->pixels ||
            width % 256u != info.width_byte || height % 256u != info.height_byte)
            return Fail(c->name, "tsa_size_at", "a size that does not fit");
        if (i == 0 && (width != c->width || height != c->height))
            return Fail(c->name, "tsa_size_at", "not the narrowest first");
    }
    if (tsa_size_at(&info, c->sizes, &width, &height) != (int)c->sizes || width != 0 || height != 0)
        return Fail(c->name, "tsa_size_at", "a size past the last");
    if (tsa_size_at(&info, 0, NULL, NULL) != (int)c->sizes) return Fail(c->name, "tsa_size_at", "without outputs");
    return 0;
}

static int CheckDecode(const struct packet_case *c, const unsigned char *bytes)
{
    const size_t room = c->pixels + 8;
    uint16_t *expected = ExpandColours(c), *words = (uint16_t *)Allocate(sizeof(uint16_t) * room);
    int failed = 0;
    size_t i;
    for (i = 0; i < room; ++i) words[i] = 0x5AA5;
    if (tsa_decode(bytes, c->size, words, room) != (c->result != 0 ? c->result : (long)c->pixels))
        failed = Fail(c->name, "tsa_decode", "wrong result");
    else if (c->result == 0 && memcmp(words, expected, sizeof(uint16_t) * c->pixels) != 0)
        failed = Fail(c->name, "tsa_decode", "wrong colours");
    for (i = c->result == 0 ? c->pixels : 0; i < room && !failed; ++i)
        if (words[i] != 0x5AA5) failed = Fail(c->name, "tsa_decode", "wrote where it should not");
    if (!failed && c->result == 0 && c->pixels > 0) {
        for (i = 0; i < room; ++i) words[i] = 0x5AA5;
        if (tsa_decode(bytes, c->size, words, c->pixels - 1) != TSA_E_CAPACITY || words[0] != 0x5AA5)
            failed = Fail(c->name, "tsa_decode", "a buffer one word short");
    }
    free(words);
    free(expected);
    return failed;
}

static int CheckStream(const struct packet_case *c, const unsigned char *bytes)
{
    uint16_t *expected = ExpandColours(c), *row = (uint16_t *)Allocate(sizeof(uint16_t) * (c->width + 1));
    tsa_stream s;
    int failed = 0, own = tsa_stream_begin(&s, bytes, c->size, 0);
    uint32_t rows = 0;
    if (own != (c->result != 0 ? c->result : c->sizes > 1 ? TSA_E_AMBIGUOUS : 0))
        failed = Fail(c->name, "tsa_stream_begin", "wrong result at width 0");
    else if (tsa_stream_begin(&s, bytes, c->size, c->width) != c->result)
        failed = Fail(c->name, "tsa_stream_begin", "wrong result");
    else if (c->result != 0 && tsa_stream_row(&s, row) != c->result)
        failed = Fail(c->name, "tsa_stream_row", "the error not kept");
    while (!failed && c->result == 0) {
        int result;
        row[c->width] = 0x5AA5;
        result = tsa_stream_row(&s, row);
        if (result == 0) break;
        if (result != 1 || rows == c->height)
            failed = Fail(c->name, "tsa_stream_row", "wrong result");
        else if (memcmp(row, expected + (size_t)rows * c->width, sizeof(uint16_t) * c->width) != 0)
            failed = Fail(c->name, "tsa_stream_row", "wrong colours");
        else if (row[c->width] != 0x5AA5)
            failed = Fail(c->name, "tsa_stream_row", "wrote past the row");
        ++rows;
    }
    if (!failed && rows != c->height) failed = Fail(c->name, "tsa_stream_row", "wrong number of rows");
    free(row);
    free(expected);
    return failed;
}

/* Blits at a few places on a framebuffer a little larger than the packet:
   inside, clipped on the left and top, on the right and bottom, and wholly
   outside (where fb may be NULL). */
static int CheckBlitOrder(const struct packet_case *c, const unsigned char *bytes, unsigned flags)
{
    const int32_t w = (int32_t)c->width, h = (int32_t)c->height;
    const int32_t places[][2] = {{0, 0}, {1, 2}, {-1, -1}, {w - 1, h}, {w + 3, 0}, {-w, -h}};
    const int big_endian = (flags & TSA_BLIT_BIG_ENDIAN) != 0;
    const char *call = big_endian ? "tsa_blit big-endian" : "tsa_blit";
    uint16_t *expected = ExpandColours(c);
    struct framebuffer got = MakeFramebuffer(c->width + 2, c->height + 2, big_endian);
    struct framebuffer want = MakeFramebuffer(c->width + 2, c->height + 2, big_endian);
    size_t i;
    int failed = 0;
    for (i = 0; i < sizeof places / sizeof places[0] && !failed; ++i) {
        const int32_t x = places[i][0], y = places[i][1];
        if (tsa_blit(bytes, c->size, c->width, got.bytes, got.width, got.height, got.stride, x, y, flags) !=
            c->result)
            failed = Fail(c->name, call, "wrong result");
        if (c->result == 0) BlitByHand(expected, c->width, c->height, &want, x, y);
        if (!failed && memcmp(got.bytes, want.bytes, got.stride * got.height) != 0)
            failed = Fail(c->name, call, "wrong framebuffer");
    }
    if (!failed && c->result == 0 &&
        tsa_blit(bytes, c->size, c->width, NULL, got.width, got.height, got.stride, w + 2, 0, flags) != 0)
        failed = Fail(c->name, call, "no framebuffer where nothing lands");
    free(got.bytes);
    free(want.bytes);
    free(expected);
    return failed;
}

static int CheckBlit(const struct packet_case *c, const unsigned char *bytes)
{
    return CheckBlitOrder(c, bytes, 0);
}

static int CheckBlitBigEndian(const struct packet_case *c, const unsigned char *bytes)
{
    return CheckBlitOrder(c, bytes, TSA_BLIT_BIG_ENDIAN);
}

/* The rows as a display takes them: each flag set, a row at an odd
   address, the background word in place of the transparent code. */
static int CheckStreamFlags(const struct packet_case *c, const unsigned char *bytes)
{
    static const unsigned flag_sets[] = {TSA_BLIT_BIG_ENDIAN, TSA_STREAM_BACKGROUND,
                                         TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND};
    const uint16_t background = 0x1234;
    const size_t row_bytes = 2 * (size_t)c->width;
    uint16_t *expected = ExpandColours(c);
    unsigned char *room = (unsigned char *)Allocate(row_bytes + 3), *want = (unsigned char *)Allocate(row_bytes + 1);
    size_t i;
    int failed = 0;
    for (i = 0; i < sizeof flag_sets / sizeof flag_sets[0] && !failed; ++i) {
        const unsigned flags = flag_sets[i];
        tsa_stream s;
        uint32_t rows = 0, col;
        if (tsa_stream_begin(&s, bytes, c->size, c->width) != c->result) {
            failed = Fail(c->name, "tsa_stream_begin", "wrong result");
            break;
        }
        if (c->result != 0) {
            if (tsa_stream_row_flags(&s, room + 1, flags, background) != c->result)
                failed = Fail(c->name, "tsa_stream_row_flags", "the error not kept");
            break;
        }
        for (;;) {
            int result;
            room[1 + row_bytes] = 0x5A;
            result = tsa_stream_row_flags(&s, room + 1, flags, background);
            if (result == 0) break;
            if (result != 1 || rows == c->height) {
                failed = Fail(c->name, "tsa_stream_row_flags", "wrong result");
                break;
            }
            for (col = 0; col < c->width; ++col) {
                uint16_t word = expected[(size_t)rows * c->width + col];
                if ((flags & TSA_STREAM_BACKGROUND) != 0 && word == TSA_TRANSPARENT) word = background;
                PutWord(want + 2 * (size_t)col, word, (flags & TSA_BLIT_BIG_ENDIAN) != 0);
            }
            if (memcmp(room + 1, want, row_bytes) != 0 || room[1 + row_bytes] != 0x5A) {
                failed = Fail(c->name, "tsa_stream_row_flags", "wrong bytes");
                break;
            }
            ++rows;
        }
        if (!failed && rows != c->height) failed = Fail(c->name, "tsa_stream_row_flags", "wrong number of rows");
    }
    free(room);
    free(want);
    free(expected);
    return failed;
}

/* A sprite parsed once gives what the one-shot calls give, checked above:
   its size, its words, its rows and its blits, or their error. */
static int CheckSprite(const struct packet_case *c, const unsigned char *bytes)
{
    static const unsigned flag_sets[] = {0, TSA_BLIT_BIG_ENDIAN};
    const size_t room = c->pixels + 8;
    tsa_sprite sprite;
    tsa_stream s, one_shot;
    uint16_t *words = (uint16_t *)Allocate(sizeof(uint16_t) * room);
    uint16_t *want = (uint16_t *)Allocate(sizeof(uint16_t) * room);
    size_t i;
    int failed = 0, result = tsa_sprite_parse(&sprite, bytes, c->size, c->width);
    if (result != c->result) {
        failed = Fail(c->name, "tsa_sprite_parse", "wrong result");
    } else if (result == 0 && (sprite.width != c->width || sprite.height != c->height || sprite.pixels != c->pixels)) {
        failed = Fail(c->name, "tsa_sprite_parse", "wrong size");
    }
    for (i = 0; i < room; ++i) words[i] = want[i] = 0x5AA5;
    if (!failed && (tsa_sprite_decode(&sprite, words, room) != tsa_decode(bytes, c->size, want, room) ||
                    memcmp(words, want, sizeof(uint16_t) * room) != 0))
        failed = Fail(c->name, "tsa_sprite_decode", "not what tsa_decode gives");
    if (!failed) {
        const int a = tsa_sprite_stream(&s, &sprite), b = tsa_stream_begin(&one_shot, bytes, c->size, c->width);
        int ra = a, rb = b;
        if (a != b) failed = Fail(c->name, "tsa_sprite_stream", "not what tsa_stream_begin gives");
        while (!failed && ra == b && (ra = tsa_stream_row(&s, words)) == (rb = tsa_stream_row(&one_shot, want)) &&
               ra == 1)
            if (memcmp(words, want, sizeof(uint16_t) * c->width) != 0)
                failed = Fail(c->name, "tsa_sprite_stream", "other rows");
        if (!failed && ra != rb) failed = Fail(c->name, "tsa_sprite_stream", "other results");
    }
    for (i = 0; i < sizeof flag_sets / sizeof flag_sets[0] && !failed; ++i) {
        const int big_endian = flag_sets[i] != 0;
        struct framebuffer got = MakeFramebuffer(c->width + 2, c->height + 2, big_endian);
        struct framebuffer one = MakeFramebuffer(c->width + 2, c->height + 2, big_endian);
        const int32_t x = -1, y = 1;
        if (tsa_sprite_blit(&sprite, got.bytes, got.width, got.height, got.stride, x, y, flag_sets[i]) !=
                tsa_blit(bytes, c->size, c->width, one.bytes, one.width, one.height, one.stride, x, y, flag_sets[i]) ||
            memcmp(got.bytes, one.bytes, got.stride * got.height) != 0)
            failed = Fail(c->name, "tsa_sprite_blit", "not what tsa_blit gives");
        free(got.bytes);
        free(one.bytes);
    }
    free(words);
    free(want);
    return failed;
}

typedef int CallCheck(const struct packet_case *c, const unsigned char *bytes);
static CallCheck *const calls[] = {CheckParse,         CheckSizes,       CheckDecode, CheckStream, CheckBlit,
                                   CheckBlitBigEndian, CheckStreamFlags, CheckSprite};

static void CheckCases(void)
{
    size_t i, j;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct packet_case *c = &cases[i];
        /* Odd, whatever the alignment malloc gives. */
        unsigned char *moved = (unsigned char *)Allocate(c->size + 1);
        memcpy(moved + 1, c->bytes, c->size);
        for (j = 0; j < sizeof calls / sizeof calls[0]; ++j)
            if (calls[j](c, c->bytes) == 0) (void)calls[j](c, moved + 1);
        free(moved);
    }
}

/* ---------------------------------------------------------------------
   What the table of cases does not reach. */

static int CheckArguments(void)
{
    uint16_t words[16], fb[4 * 4];
    tsa_stream s;
    const char *name = "arguments";
    if (tsa_decode(runs_8x2, sizeof runs_8x2, NULL, 16) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_decode", "no buffer");
    if (tsa_decode(NULL, 40, words, 16) != TSA_E_ARGUMENT) return Fail(name, "tsa_decode", "no packet");
    if (tsa_size_at(NULL, 0, NULL, NULL) != TSA_E_ARGUMENT) return Fail(name, "tsa_size_at", "no info");
    if (tsa_stream_begin(NULL, runs_8x2, sizeof runs_8x2, 8) != TSA_E_ARGUMENT ||
        tsa_stream_row(NULL, words) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_stream", "no stream");
    if (tsa_stream_begin(&s, runs_8x2, sizeof runs_8x2, 8) != 0 || tsa_stream_row(&s, NULL) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_stream_row", "no row");
    if (tsa_blit(runs_8x2, sizeof runs_8x2, 8, fb, 4, 4, 7, 0, 0, 0) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_blit", "a stride shorter than a row");
    if (tsa_blit(runs_8x2, sizeof runs_8x2, 8, fb, 4, 4, 8, 0, 0, 2u) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_blit", "an unknown flag");
    if (tsa_blit(runs_8x2, sizeof runs_8x2, 8, NULL, 4, 4, 8, 0, 0, 0) != TSA_E_ARGUMENT)
        return Fail(name, "tsa_blit", "no framebuffer where pixels land");
    /* 16 pixels with width byte 8 and height byte 2 cannot be 4 or 16 wide. */
    if (tsa_stream_begin(&s, runs_8x2, sizeof runs_8x2, 4) != TSA_E_WIDTH ||
        tsa_stream_begin(&s, runs_8x2, sizeof runs_8x2, 16) != TSA_E_WIDTH ||
        tsa_blit(runs_8x2, sizeof runs_8x2, 4, fb, 4, 4, 8, 0, 0, 0) != TSA_E_WIDTH)
        return Fail(name, "tsa_stream_begin, tsa_blit", "a width that does not fit");
    if (tsa_blit(two_sizes, sizeof two_sizes, 0, fb, 4, 4, 8, 0, 0, 0) != TSA_E_AMBIGUOUS)
        return Fail(name, "tsa_blit", "width 0 where two sizes fit");
    return 0;
}

static int CheckErrorTexts(void)
{
    int code, other;
    if (strcmp(tsa_strerror(0), "no error") != 0) return Fail("texts", "tsa_strerror", "0 is not \"no error\"");
    if (strcmp(tsa_strerror(-1000), "unknown error") != 0) return Fail("texts", "tsa_strerror", "an unknown code");
    for (code = TSA_AMBIGUOUS; code >= TSA_E_ARGUMENT; --code) {
        if (tsa_strerror(code) == NULL || strcmp(tsa_strerror(code), "unknown error") == 0)
            return Fail("texts", "tsa_strerror", "a code without its text");
        for (other = code - 1; other >= TSA_E_ARGUMENT; --other)
            if (strcmp(tsa_strerror(code), tsa_strerror(other)) == 0)
                return Fail("texts", "tsa_strerror", "two codes with one text");
    }
    return 0;
}

/* The longest runs to `pixels`, 16384 x 16384 at most: the count must not
   wrap on a 32-bit machine. */
static int CheckPixelLimit(void)
{
    const uint32_t limits[] = {TSA_MAX_PIXELS, TSA_MAX_PIXELS + 1u};
    size_t i;
    for (i = 0; i < 2; ++i) {
        const uint32_t pixels = limits[i], tokens = (pixels + 125u) / 126u;
        const size_t size = 32 + 3 * (size_t)tokens;
        unsigned char *packet = (unsigned char *)Allocate(size);
        tsa_info info;
        uint32_t t;
        int result;
        memcpy(packet, runs_8x2, 32);
        packet[20] = packet[21] = 0; /* 16384 x 16384 */
        for (t = 0; t < tokens; ++t) {
            packet[32 + 3 * t] = 126;
            packet[33 + 3 * t] = 0x1F;
            packet[34 + 3 * t] = 0x00;
        }
        packet[size - 3] = (unsigned char)(pixels - 126u * (tokens - 1));
        result = tsa_parse(packet, size, &info);
        free(packet);
        if (i == 0 && (result != 0 || info.pixels != TSA_MAX_PIXELS))
            return Fail("pixel limit", "tsa_parse", "the most pixels a packet may hold");
        if (i == 1 && result != TSA_E_TOO_MANY_PIXELS)
            return Fail("pixel limit", "tsa_parse", "one pixel more");
    }
    return 0;
}

static int (*const other_checks[])(void) = {CheckArguments, CheckErrorTexts, CheckPixelLimit};

/* ---------------------------------------------------------------------
   Packet files: a line of hashes each. */

struct packet_file {
    const char *name;
    const unsigned char *bytes;
    size_t size;
    tsa_info info;
    uint32_t sizes, width, height; /* drawn at the narrowest size */
    uint16_t *words;               /* decoded */
};

static int DigestSizes(const struct packet_file *f)
{
    uint32_t i, width, height;
    printf(" sizes=");
    for (i = 0; i < f->sizes; ++i) {
        (void)tsa_size_at(&f->info, i, &width, &height);
        printf("%s%lux%lu", i > 0 ? "," : "", (unsigned long)width, (unsigned long)height);
    }
    return 0;
}

static int DigestDecode(const struct packet_file *f)
{
    printf(" decode=%08lx", (unsigned long)HashWords(f->words, f->info.pixels));
    return 0;
}

static int DigestRows(const struct packet_file *f)
{
    uint16_t *rows = (uint16_t *)Allocate(sizeof(uint16_t) * (f->info.pixels + 1));
    tsa_stream s;
    uint32_t row = 0;
    int failed = tsa_stream_begin(&s, f->bytes, f->size, f->width) != 0;
    while (!failed && row <= f->height && tsa_stream_row(&s, rows + (size_t)row * f->width) == 1) ++row;
    printf(" rows=%08lx", (unsigned long)HashWords(rows, (size_t)row * f->width));
    if (failed || row != f->height || memcmp(rows, f->words, sizeof(uint16_t) * f->info.pixels) != 0)
        failed = Fail(f->name, "tsa_stream_row", "not the decoded words");
    free(rows);
    return failed;
}

/* The whole packet onto a framebuffer of its size in host order, and a
   clipped blit, big-endian, onto one of half its size: each hashed, each
   against the plain loop. */
static int DigestBlits(const struct packet_file *f)
{
    static const struct {
        const char *name;
        unsigned flags;
        int halved;
    } blits[] = {{"blit", 0, 0}, {"blit_big_endian_clipped", TSA_BLIT_BIG_ENDIAN, 1}};
    size_t i;
    int failed = 0;
    for (i = 0; i < 2; ++i) {
        const int halved = blits[i].halved, big_endian = (blits[i].flags & TSA_BLIT_BIG_ENDIAN) != 0;
        const uint32_t fb_width = halved ? f->width / 2 + 1 : f->width;
        const uint32_t fb_height = halved ? f->height / 2 + 1 : f->height;
        const int32_t x = halved ? -(int32_t)(f->width / 3) : 0, y = halved ? -(int32_t)(f->height / 4) : 0;
        struct framebuffer got = MakeFramebuffer(fb_width, fb_height, big_endian);
        struct framebuffer want = MakeFramebuffer(fb_width, fb_height, big_endian);
        uint32_t row, col;
        uint16_t *fb_words = (uint16_t *)Allocate(sizeof(uint16_t) * ((size_t)fb_width * fb_height + 1));
        if (tsa_blit(f->bytes, f->size, f->width, got.bytes, fb_width, fb_height, got.stride, x, y, blits[i].flags))
            failed = Fail(f->name, blits[i].name, "refused");
        BlitByHand(f->words, f->width, f->height, &want, x, y);
        if (memcmp(got.bytes, want.bytes, got.stride * fb_height) != 0)
            failed = Fail(f->name, blits[i].name, "not the plain loop's framebuffer");
        /* The framebuffer's words as the display takes them. */
        for (row = 0; row < fb_height; ++row)
            for (col = 0; col < fb_width; ++col)
                fb_words[(size_t)row * fb_width + col] =
                    GetWord(got.bytes + row * got.stride + 2 * (size_t)col, big_endian);
        printf(" %s=%08lx", blits[i].name, (unsigned long)HashWords(fb_words, (size_t)fb_width * fb_height));
        free(fb_words);
        free(got.bytes);
        free(want.bytes);
    }
    return failed;
}

/* The packet at an odd address decodes to the same words. */
static int DigestOddAddress(const struct packet_file *f)
{
    unsigned char *moved = (unsigned char *)Allocate(f->size + 1);
    uint16_t *words = (uint16_t *)Allocate(sizeof(uint16_t) * (f->info.pixels + 1));
    int failed = 0;
    memcpy(moved + 1, f->bytes, f->size);
    if (tsa_decode(moved + 1, f->size, words, f->info.pixels) != (long)f->info.pixels ||
        memcmp(words, f->words, sizeof(uint16_t) * f->info.pixels) != 0)
        failed = Fail(f->name, "tsa_decode", "not the same at an odd address");
    printf(" odd_address=%08lx", (unsigned long)HashWords(words, f->info.pixels));
    free(words);
    free(moved);
    return failed;
}

/* The rows a display takes, high byte first on a background word, hashed
   as bytes; and the parsed sprite's blit against the one-shot blit. */
static int DigestDisplay(const struct packet_file *f)
{
    const uint16_t background = 0x0841;
    const size_t row_bytes = 2 * (size_t)f->width;
    unsigned char *rows = (unsigned char *)Allocate(row_bytes * f->height + 1);
    uint32_t hash = 2166136261u, row = 0;
    size_t i;
    tsa_sprite sprite;
    tsa_stream s;
    int failed = tsa_sprite_parse(&sprite, f->bytes, f->size, f->width) != 0 || tsa_sprite_stream(&s, &sprite) != 0;
    while (!failed && row < f->height &&
           tsa_stream_row_flags(&s, rows + row * row_bytes, TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND,
                                background) == 1)
        ++row;
    for (i = 0; i < row * row_bytes; ++i) hash = (hash ^ rows[i]) * 16777619u;
    printf(" display_rows=%08lx", (unsigned long)hash);
    for (i = 0; i < (size_t)row * f->width && !failed; ++i) {
        const uint16_t word = f->words[i] == TSA_TRANSPARENT ? background : f->words[i];
        if (GetWord(rows + 2 * i, 1) != word) failed = 1;
    }
    if (failed || row != f->height) failed = Fail(f->name, "tsa_stream_row_flags", "not the decoded words");
    if (!failed) {
        struct framebuffer got = MakeFramebuffer(f->width / 2 + 1, f->height / 2 + 1, 0);
        struct framebuffer want = MakeFramebuffer(f->width / 2 + 1, f->height / 2 + 1, 0);
        const int32_t x = -(int32_t)(f->width / 3), y = -(int32_t)(f->height / 4);
        if (tsa_sprite_blit(&sprite, got.bytes, got.width, got.height, got.stride, x, y, 0) != 0)
            failed = Fail(f->name, "tsa_sprite_blit", "refused");
        BlitByHand(f->words, f->width, f->height, &want, x, y);
        if (!failed && memcmp(got.bytes, want.bytes, got.stride * got.height) != 0)
            failed = Fail(f->name, "tsa_sprite_blit", "not the plain loop's framebuffer");
        free(got.bytes);
        free(want.bytes);
    }
    free(rows);
    return failed;
}

typedef int FileDigest(const struct packet_file *f);
static FileDigest *const digests[] = {DigestSizes, DigestDecode, DigestRows, DigestBlits, DigestOddAddress,
                                      DigestDisplay};

static unsigned char *ReadFile(const char *name, size_t *size)
{
    FILE *file = fopen(name, "rb");
    unsigned char *bytes = NULL;
    size_t used = 0, room = 0;
    if (file == NULL) return NULL;
    for (;;) {
        if (used == room) {
            room = room * 2 + 4096;
            bytes = (unsigned char *)realloc(bytes, room);
            if (bytes == NULL) exit(2);
        }
        used += fread(bytes + used, 1, room - used, file);
        if (used < room) break;
    }
    if (ferror(file)) {
        free(bytes);
        bytes = NULL;
    }
    fclose(file);
    *size = used;
    return bytes;
}

static void DigestFile(const char *name)
{
    struct packet_file f;
    size_t i;
    int result;
    unsigned char *bytes = ReadFile(name, &f.size);
    if (bytes == NULL) {
        Fail(name, "reading", "cannot read the file");
        return;
    }
    f.name = name;
    f.bytes = bytes;
    result = tsa_parse(bytes, f.size, &f.info);
    printf("%s parse=%d", name, result);
    if (result == 0) {
        printf(" number=%ld compressed=%d pixels=%lu", (long)f.info.number, f.info.compressed,
               (unsigned long)f.info.pixels);
        f.sizes = (uint32_t)tsa_size_at(&f.info, 0, &f.width, &f.height);
        f.words = (uint16_t *)Allocate(sizeof(uint16_t) * (f.info.pixels + 1));
        if (tsa_decode(bytes, f.size, f.words, f.info.pixels) != (long)f.info.pixels)
            Fail(name, "tsa_decode", "refused a packet that parses");
        else
            for (i = 0; i < sizeof digests / sizeof digests[0]; ++i) (void)digests[i](&f);
        free(f.words);
    }
    printf("\n");
    free(bytes);
}

int main(int argc, char **argv)
{
    int i;
    if (argc == 2 && strcmp(argv[1], "--machine") == 0) {
        const uint16_t one = 1;
        unsigned char first;
        memcpy(&first, &one, 1);
        printf("%s-endian, %u-bit pointers\n", first == 1 ? "little" : "big", (unsigned)(8 * sizeof(void *)));
        return 0;
    }
    CheckCases();
    for (i = 0; i < (int)(sizeof other_checks / sizeof other_checks[0]); ++i) (void)other_checks[i]();
    for (i = 1; i < argc; ++i) DigestFile(argv[i]);
    if (failures > 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures > 0 ? 1 : 0;
}
