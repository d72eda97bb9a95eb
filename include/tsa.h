/* tsa.h: reads Tsa packets on the device that shows them.
 *
 * Parses a packet, decodes its pixel words into a buffer, hands them over a
 * row at a time, or draws them straight onto an RGB565 framebuffer with
 * clipping and transparency. One header in portable C99 that compiles as
 * C++ too; it allocates nothing and takes nothing from the C library beyond
 * <stdint.h>, <stddef.h> and <string.h>. Packets are read a byte at a time,
 * so they may lie anywhere (in flash, at an odd address), and the code is
 * right on big-endian and on strict-alignment processors.
 *
 * In exactly one C or C++ file of the program, define TSA_IMPLEMENTATION
 * before including this header; everywhere else include it plainly:
 *
 *     #define TSA_IMPLEMENTATION
 *     #include "tsa.h"
 *
 * The packet format and its size rule are described in tsa(5); tsa.h(3)
 * describes these functions at length.
 *
 * FIRMWARE KNOBS (define before including the header)
 *
 *   TSA_NO_STRERROR  leaves out tsa_strerror and its texts: on a device
 *                    that logs the numbers, about 650 bytes of flash saved.
 *   TSA_STATIC       makes every function static, private to the file that
 *                    includes the header; that file gets the code without
 *                    TSA_IMPLEMENTATION, and the compiler leaves out the
 *                    functions it does not call.
 *
 * Built for a Cortex-M0 (-mthumb -Os) with TSA_NO_STRERROR, the whole code
 * takes less than 2 KiB of flash.
 *
 * SAFETY
 *
 * Every function checks the whole packet before it writes a thing (a
 * parsed sprite's packet was checked once, by tsa_sprite_parse): a
 * malformed packet (wrong magic, unknown form flag, a token that runs past
 * the end or has no count byte, no size that fits the pixel count, a width
 * that does not fit) is a negative TSA_E_... code, with nothing written and
 * no byte read outside `size` bytes at `data`. Packets of more than
 * TSA_MAX_PIXELS pixels are refused, so every count fits in 32 bits and
 * tsa_decode's result in a long.
 */
#ifndef TSA_H
#define TSA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef TSA_STATIC
#ifndef TSA_IMPLEMENTATION
#define TSA_IMPLEMENTATION
#endif
#if defined(__GNUC__) || defined(__clang__)
#define TSA_API static __attribute__((unused))
#else
#define TSA_API static
#endif
#else
#define TSA_API extern
#endif

#define TSA_TRANSPARENT 0xE000u     /* the word of a transparent pixel */
#define TSA_MAX_PIXELS 268435456u   /* 2^28: the most pixels a packet may hold */

/* tsa_size: several sizes fit; the narrowest was given. */
#define TSA_AMBIGUOUS 1

/* Errors, all negative. tsa_strerror gives each one's text. */
#define TSA_E_NOT_PACKET (-1)       /* shorter than a header, or no magic */
#define TSA_E_FORM (-2)             /* a form flag other than 0x08 and 0x88 */
#define TSA_E_HEADER (-3)           /* the compressed header is cut short */
#define TSA_E_ODD_RAW (-4)          /* a raw body of an odd number of bytes */
#define TSA_E_COUNT (-5)            /* a token opens with no count byte */
#define TSA_E_PAST_END (-6)         /* a token runs past the end */
#define TSA_E_TOO_MANY_PIXELS (-7)  /* more than TSA_MAX_PIXELS */
#define TSA_E_NO_SIZE (-8)          /* no size gives the pixel count */
#define TSA_E_AMBIGUOUS (-9)        /* width 0 asked, but several sizes fit */
#define TSA_E_WIDTH (-10)           /* the packet cannot be this wide */
#define TSA_E_CAPACITY (-11)        /* the buffer is too small */
#define TSA_E_ARGUMENT (-12)        /* a null pointer, a stride shorter than a row, an unknown flag */

/* tsa_blit, tsa_stream_row_flags: the words written are big-endian (high
   byte first), as display controllers on SPI take them. Without it they are
   in host order. */
#define TSA_BLIT_BIG_ENDIAN 1u
/* tsa_stream_row_flags: a transparent pixel is written as the background
   word given (in host order, swapped with the rest under
   TSA_BLIT_BIG_ENDIAN) rather than as TSA_TRANSPARENT. */
#define TSA_STREAM_BACKGROUND 2u

typedef struct tsa_info {
    int32_t number;      /* the packet number */
    int compressed;      /* 1 compressed form, 0 raw */
    uint32_t pixels;     /* how many pixels the body holds */
    uint8_t width_byte;  /* width mod 256 */
    uint8_t height_byte; /* height mod 256 */
    size_t error_offset; /* after TSA_E_COUNT or TSA_E_PAST_END: where the token at fault starts */
} tsa_info;

/* A packet being read a row at a time. `width` and `rows` (the rows still
   to come) may be read; the rest is the decoder's own. */
typedef struct tsa_stream {
    uint32_t width;
    uint32_t rows;
    int error;               /* the error of tsa_stream_begin, or 0 */
    const uint8_t *next;     /* the next token */
    const uint8_t *literal;  /* the words still to take, or NULL in a run */
    uint32_t left;           /* pixels of the current token still to take */
    uint16_t word;           /* the current run's word */
} tsa_stream;

/* A packet checked once by tsa_sprite_parse and sized, for drawing,
   decoding or streaming as often as wanted without reading its tokens
   again. `width`, `height` and `pixels` may be read; the rest is the
   reader's own. The packet must stay where it is while the sprite is used. */
typedef struct tsa_sprite {
    uint32_t width;
    uint32_t height;
    uint32_t pixels;
    int error;               /* the error of tsa_sprite_parse, or 0 */
    int compressed;
    int short_runs;          /* most runs are of 32 pixels or fewer */
    const uint8_t *body;     /* the first token or raw word */
    const uint8_t *end;      /* the end of the packet */
} tsa_sprite;

/* Checks the whole packet. Returns 0, or a negative TSA_E_... code for a
   malformed packet. *info (may be NULL) is filled in as far as the packet
   could be read; after TSA_E_NO_SIZE, completely. */
TSA_API int tsa_parse(const void *data, size_t size, tsa_info *info);

/* The packet's size by the size rule: 0 when one size fits, TSA_AMBIGUOUS
   when several do (the narrowest is given), TSA_E_NO_SIZE when none does.
   width and height may be NULL. */
TSA_API int tsa_size(const tsa_info *info, uint32_t *width, uint32_t *height);

/* How many sizes fit the packet (0 for none); the one at `index` among
   them, narrowest first, goes to *width and *height (0 x 0 past the last).
   width and height may be NULL. */
TSA_API int tsa_size_at(const tsa_info *info, uint32_t index, uint32_t *width, uint32_t *height);

/* Writes every pixel word of the packet to words, in host order, row by row
   from the top. Returns the pixel count, or a negative TSA_E_... code:
   TSA_E_CAPACITY when capacity (in words) is less than the pixel count.
   Nothing is written unless the whole packet is sound and fits. words must
   not overlap the packet. */
TSA_API long tsa_decode(const void *data, size_t size, uint16_t *words, size_t capacity);

/* Starts reading the packet a row of `width` words at a time. A width of 0
   takes the packet's own (TSA_E_AMBIGUOUS when several sizes fit). Returns
   0, or a negative TSA_E_... code (then kept, and returned by every
   tsa_stream_row). The packet must stay where it is while it is read. */
TSA_API int tsa_stream_begin(tsa_stream *s, const void *data, size_t size, uint32_t width);

/* Writes the next row's s->width words to row. Returns 1 when a row was
   written, 0 when there are no more, or a negative TSA_E_... code. */
TSA_API int tsa_stream_row(tsa_stream *s, uint16_t *row);

/* tsa_stream_row for a display: the row's words in the byte order that
   flags asks for, at any address, and with TSA_STREAM_BACKGROUND the
   background word where a pixel is transparent. flags: 0 or either flag or
   both; another is TSA_E_ARGUMENT. */
TSA_API int tsa_stream_row_flags(tsa_stream *s, void *row, unsigned flags, uint16_t background);

/* Draws the packet, `width` pixels wide (0: its own width, as for
   tsa_stream_begin), with its top-left corner at (x, y) of a framebuffer of
   fb_width x fb_height RGB565 words, fb_stride bytes from one row to the
   next. What falls outside the framebuffer is clipped, on every side;
   transparent pixels leave the framebuffer as it was. flags: 0 or
   TSA_BLIT_BIG_ENDIAN. Returns 0, or a negative TSA_E_... code with the
   framebuffer untouched. fb may be NULL when nothing of the packet lands on
   it. */
TSA_API int tsa_blit(const void *data, size_t size, uint32_t width,
                     void *fb, uint32_t fb_width, uint32_t fb_height, size_t fb_stride,
                     int32_t x, int32_t y, unsigned flags);

/* Checks the packet once and sizes it at `width` (0: its own, as for
   tsa_stream_begin) into *sprite. Returns 0, or a negative TSA_E_... code,
   which *sprite then keeps: the calls below return it. */
TSA_API int tsa_sprite_parse(tsa_sprite *sprite, const void *data, size_t size, uint32_t width);

/* tsa_decode, tsa_stream_begin and tsa_blit of a parsed sprite: the same
   results as those calls on its packet at its width, with no walk over
   the packet to check it first. */
TSA_API long tsa_sprite_decode(const tsa_sprite *sprite, uint16_t *words, size_t capacity);
TSA_API int tsa_sprite_stream(tsa_stream *s, const tsa_sprite *sprite);
TSA_API int tsa_sprite_blit(const tsa_sprite *sprite, void *fb, uint32_t fb_width, uint32_t fb_height,
                            size_t fb_stride, int32_t x, int32_t y, unsigned flags);

#ifndef TSA_NO_STRERROR
/* The text of a tsa_... result: "no error" for 0. */
TSA_API const char *tsa_strerror(int code);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TSA_H */

#ifdef TSA_IMPLEMENTATION
#ifndef TSA_IMPLEMENTED
#define TSA_IMPLEMENTED

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSA_RAW_HEADER 24u
#define TSA_COMPRESSED_HEADER 32u

/* Checking walks from count byte to count byte, each read waiting for the
   one before; fetching the bytes ahead of the walk saves about a quarter of
   its time in a large packet. Only a hint: without it, only speed is lost. */
#if defined(__GNUC__) || defined(__clang__)
#define TSA_FETCH_AHEAD(at) __builtin_prefetch(at)
#else
#define TSA_FETCH_AHEAD(at) ((void)0)
#endif

/* Unless built for size (-Os), the check takes runs eight at a time,
   decoding writes words with wide stores and a parsed sprite is drawn
   token by token: faster, for more flash. */
#ifdef __OPTIMIZE_SIZE__
#define TSA_WIDE 0
#else
#define TSA_WIDE 1
#endif

static uint16_t tsa_read_word(const uint8_t *at)
{
    return (uint16_t)(at[0] | (unsigned)at[1] << 8); /* unsigned: int may be 16 bits */
}

/* The packet number: 32 bits little-endian, two's complement, read without
   leaning on how the compiler converts an unsigned value that is too big. */
static int32_t tsa_read_number(const uint8_t *at)
{
    const uint32_t bits = (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 |
                          (uint32_t)at[3] << 24;
    if (bits <= 0x7FFFFFFFu) return (int32_t)bits;
    return (int32_t)(bits - 0x80000000u) - 0x7FFFFFFF - 1;
}

/* Folds to a constant in any optimising compiler. TSA_BYTEWISE makes a
   little-endian processor assemble words byte by byte as big-endian ones
   do, which lets that code be tested anywhere. */
static int tsa_host_is_little_endian(void)
{
#ifdef TSA_BYTEWISE
    return 0;
#else
    const uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1;
#endif
}

/* How many sizes the size rule allows; the one at `index`, narrowest
   first, goes to *width and *height. A size has w <= h or h < w, so it is
   enough to try the values up to the square root on either side: first
   w = width byte + 256k with w * w <= pixels, widening; then h = height
   byte + 256k with h * h < pixels from the tallest down, so that its
   w = pixels / h widens on. */
static uint32_t tsa_count_sizes(uint8_t width_byte, uint8_t height_byte, uint32_t pixels, uint32_t index,
                                uint32_t *width, uint32_t *height)
{
    uint32_t found = 0, w, h;
    *width = *height = 0;
    if (pixels == 0) return width_byte == 0 && height_byte == 0 ? 1u : 0u;
    for (w = width_byte ? width_byte : 256u; w <= pixels / w; w += 256u) {
        if (pixels % w != 0 || (pixels / w) % 256u != height_byte) continue;
        if (found++ == index) {
            *width = w;
            *height = pixels / w;
        }
    }
    h = height_byte ? height_byte : 256u;
    if (h >= pixels / h) return found;
    while (h + 256u < pixels / (h + 256u)) h += 256u;
    for (;;) {
        if (pixels % h == 0 && (pixels / h) % 256u == width_byte && found++ == index) {
            *width = pixels / h;
            *height = h;
        }
        if (h <= 256u) return found;
        h -= 256u;
    }
}

#if TSA_WIDE
static uint64_t tsa_read_u64(const uint8_t *at)
{
    uint64_t bits = 0;
    unsigned k;
    for (k = 8; k-- > 0; ) bits = bits << 8 | at[k];
    return bits;
}

/* Eight run tokens in a row, 24 bytes at `at`, checked at once: the
   stretch a flat packet is mostly made of. Walking token by token, each
   count byte waits for the one before to say where it is; here all eight
   places are known. Their count bytes lie 3 apart, so in the three 8-byte
   words of the stretch they fall in different bytes, and one word holds
   all eight, a byte each, to test and add together. Returns the pixels
   they stand for, or 0 when one of them is not a run's count byte. */
static uint32_t tsa_check_runs(const uint8_t *at, int32_t *balance)
{
    const uint64_t ones = 0x0101010101010101u, highs = ones * 0x80u, pairs = 0x00FF00FF00FF00FFu;
    const uint64_t counts = (tsa_read_u64(at) & 0x00FF0000FF0000FFu) | (tsa_read_u64(at + 8) & 0xFF0000FF0000FF00u) |
                            (tsa_read_u64(at + 16) & 0x0000FF0000FF0000u);
    uint64_t sums;
    /* A run's count is 1 to 0x7E: its high bit clear, and still clear
       after adding 1 (none was 0x7F), and set after adding 0x7F (none was
       0). With every high bit clear, no addition carries into the next. */
    if (((counts | (counts + ones) | ~(counts + ones * 0x7Fu)) & highs) != 0) return 0;
    /* Runs longer than 32 pixels, each a high bit after adding 0x5F. */
    *balance += 4 * (int32_t)(((((counts + ones * 0x5Fu) & highs) >> 7) * ones) >> 56) - 8;
    sums = (counts & pairs) + (counts >> 8 & pairs);
    return (uint32_t)((sums * 0x0001000100010001u) >> 48);
}
#endif

/* The checks of tsa_parse; info must not be NULL. *long_runs (may be NULL)
   is how many more run tokens of a compressed body are longer than 32
   pixels than a third of those that are not: below 0, most runs are short,
   which decoding takes into account. */
static int tsa_check_packet(const uint8_t *bytes, size_t size, tsa_info *info, int32_t *long_runs)
{
    int32_t balance = 0;
    static const char magic[] = "TileSheetArchive";
    uint32_t pixels = 0, width, height;
    size_t at;
    memset(info, 0, sizeof *info);
    if (bytes == NULL && size != 0) return TSA_E_ARGUMENT;
    if (size < TSA_RAW_HEADER || memcmp(bytes, magic, 16) != 0) return TSA_E_NOT_PACKET;
    info->number = tsa_read_number(bytes + 16);
    info->width_byte = bytes[20];
    info->height_byte = bytes[21];
    if (bytes[22] == 0x08) {
        if ((size - TSA_RAW_HEADER) % 2 != 0) return TSA_E_ODD_RAW;
        /* Widened, as size_t may be only 16 bits. */
        if ((unsigned long long)((size - TSA_RAW_HEADER) / 2) > TSA_MAX_PIXELS) return TSA_E_TOO_MANY_PIXELS;
        pixels = (uint32_t)((size - TSA_RAW_HEADER) / 2);
    } else if (bytes[22] == 0x88) {
        info->compressed = 1;
        if (size < TSA_COMPRESSED_HEADER) return TSA_E_HEADER;
        for (at = TSA_COMPRESSED_HEADER; at < size; ) {
            const unsigned count = bytes[at];
#if TSA_WIDE
            const uint32_t runs = size - at >= 24 ? tsa_check_runs(bytes + at, &balance) : 0;
            if (runs != 0) {
                pixels += runs;
                if (pixels > TSA_MAX_PIXELS) return TSA_E_TOO_MANY_PIXELS;
                if (size - at > 1024) TSA_FETCH_AHEAD(bytes + at + 1024);
                at += 24;
                continue;
            }
#endif
            const size_t words = count < 0x80 ? 1 : 256 - count;
            if (count == 0x00 || count == 0x7F || count == 0x80 || count == 0x81) {
                info->error_offset = at;
                return TSA_E_COUNT;
            }
            if (size - at - 1 < 2 * words) {
                info->error_offset = at;
                return TSA_E_PAST_END;
            }
            if (size - at > 1024) TSA_FETCH_AHEAD(bytes + at + 1024);
            /* A run stands for up to 126 pixels in 3 bytes: without the
               cap a small packet could claim more than 32 bits can count. */
            pixels += count < 0x80 ? count : (uint32_t)words;
            if (pixels > TSA_MAX_PIXELS) return TSA_E_TOO_MANY_PIXELS;
            if (TSA_WIDE && count < 0x80) balance += count > 32 ? 3 : -1; /* fits: 3 bytes a run */
            at += 1 + 2 * words;
        }
    } else {
        return TSA_E_FORM;
    }
    info->pixels = pixels;
    if (long_runs != NULL) *long_runs = balance;
    if (tsa_count_sizes(info->width_byte, info->height_byte, pixels, 0, &width, &height) == 0)
        return TSA_E_NO_SIZE;
    return 0;
}

/* The height of the packet at *width; a width of 0 becomes the packet's
   own, when only one size fits. */
static int tsa_fit_width(const tsa_info *info, uint32_t *width, uint32_t *height)
{
    if (*width == 0) {
        const uint32_t sizes = tsa_count_sizes(info->width_byte, info->height_byte, info->pixels, 0, width, height);
        return sizes == 0 ? TSA_E_NO_SIZE : sizes > 1 ? TSA_E_AMBIGUOUS : 0;
    }
    *height = info->pixels / *width;
    if (info->pixels % *width != 0 || *height == 0 || *width % 256u != info->width_byte ||
        *height % 256u != info->height_byte)
        return TSA_E_WIDTH;
    return 0;
}

/* ---------------------------------------------------------------------
   Reading a checked packet's pixels. A raw body is taken as one literal of
   all its words; a compressed one token by token. */

/* Checks the packet into *sprite and, when `sized`, fits it to `width`.
   An error is kept in sprite->error as well as returned. */
static int tsa_load(tsa_sprite *sprite, const void *data, size_t size, uint32_t width, int sized)
{
    const uint8_t *bytes = (const uint8_t *)data;
    tsa_info info;
    uint32_t height = 0;
    int32_t long_runs = 0;
    int error = tsa_check_packet(bytes, size, &info, &long_runs);
    memset(sprite, 0, sizeof *sprite);
    if (error == 0 && sized) error = tsa_fit_width(&info, &width, &height);
    sprite->error = error;
    if (error != 0) return error;
    sprite->width = width;
    sprite->height = height;
    sprite->pixels = info.pixels;
    sprite->compressed = info.compressed;
    sprite->short_runs = long_runs < 0;
    sprite->body = bytes + (info.compressed ? TSA_COMPRESSED_HEADER : TSA_RAW_HEADER);
    sprite->end = bytes + size;
    return 0;
}

static void tsa_start_body(tsa_stream *s, const tsa_sprite *sprite)
{
    if (sprite->compressed) {
        s->next = sprite->body;
    } else {
        s->literal = sprite->body;
        s->left = sprite->pixels;
    }
}

/* Takes up to `most` pixels (at least 1) of the current token, moving on to
   the next token when this one is used up, and returns how many. *literal
   is where their words are, or NULL for a run of s->word. The packet was
   checked, so a token is there as long as pixels are asked for. */
static uint32_t tsa_take_span(tsa_stream *s, uint32_t most, const uint8_t **literal)
{
    uint32_t n;
    if (s->left == 0) {
        const unsigned count = *s->next;
        if (count < 0x80) {
            s->left = count;
            s->word = tsa_read_word(s->next + 1);
            s->literal = NULL;
            s->next += 3;
        } else {
            s->left = 256 - count;
            s->literal = s->next + 1;
            s->next += 1 + 2 * (size_t)s->left;
        }
    }
    n = s->left < most ? s->left : most;
    *literal = s->literal;
    if (s->literal != NULL) s->literal += 2 * (size_t)n;
    s->left -= n;
    return n;
}

static void tsa_skip_pixels(tsa_stream *s, uint32_t n)
{
    while (n > 0) {
        const uint8_t *literal;
        n -= tsa_take_span(s, n, &literal);
    }
}

/* Decoding writes a token's words with stores of fixed sizes, 16 bytes
   each (one vector store where the processor has them): a run 64 words
   whatever its length, or 32 in a packet whose runs are mostly that short
   (as the check counted them), and a literal 32 words, or 128 when it is
   longer. A branch on a token's length, which varies from token to token,
   costs more than the stores, and a loop of stores up to the length turns
   into a copy of variable length, which costs more to start than a short
   token takes. The words past a token's end are written over by the
   tokens after it. That is allowed only while at least TSA_SPILL words of
   output and of the packet remain from the token's start; the last tokens
   take the plain loops, as does a build for size. */
#define TSA_SPILL 128u /* a token's 126 words, rounded up to the chunk */

static void tsa_fill_words(uint16_t *out, uint16_t word, size_t n)
{
    size_t j;
    for (j = 0; j < n; ++j) out[j] = word;
}

static void tsa_copy_words(uint16_t *out, const uint8_t *bytes, size_t n)
{
    size_t j;
    if (!tsa_host_is_little_endian()) {
        for (j = 0; j < n; ++j) out[j] = tsa_read_word(bytes + 2 * j);
    } else if (n > 0) { /* memcpy wants real pointers even for no bytes */
        memcpy(out, bytes, 2 * n);
    }
}

/* The tokens of a checked compressed body that lie at least TSA_SPILL
   words from the end of the output and of the packet, written the wide
   way; returns where the rest starts and moves *out past their words. */
static const uint8_t *tsa_decode_wide(const uint8_t *at, const uint8_t *end, uint16_t **out,
                                      const uint16_t *out_end, int short_runs)
{
    uint16_t *to = *out;
    const uint16_t *to_last;
    const uint8_t *at_last;
    if (!TSA_WIDE || !tsa_host_is_little_endian() || out_end - to < (ptrdiff_t)TSA_SPILL ||
        end - at < (ptrdiff_t)(1 + 2 * TSA_SPILL))
        return at;
    to_last = out_end - TSA_SPILL;
    at_last = end - (1 + 2 * TSA_SPILL);
    while (to <= to_last && at <= at_last) {
        const unsigned count = *at;
        size_t j;
        if (count < 0x80) {
            uint16_t chunk[8];
            const uint16_t word = tsa_read_word(at + 1);
            for (j = 0; j < 8; ++j) chunk[j] = word;
            for (j = 0; j < 32; j += 8) memcpy(to + j, chunk, sizeof chunk);
            if (!short_runs)
                for (; j < 64; j += 8) memcpy(to + j, chunk, sizeof chunk);
            for (; j < count; j += 8) memcpy(to + j, chunk, sizeof chunk);
            to += count;
            at += 3;
        } else {
            const unsigned n = 256 - count;
            memcpy(to, at + 1, 64);
            if (n > 32) memcpy(to + 32, at + 65, 2 * TSA_SPILL - 64);
            to += n;
            at += 1 + 2 * n;
        }
    }
    *out = to;
    return at;
}

/* The words of a checked compressed body, token by token: decoding the
   whole packet takes this shorter way than a stream's. */
static void tsa_decode_tokens(const uint8_t *at, const uint8_t *end, uint16_t *out, const uint16_t *out_end,
                              int short_runs)
{
    at = tsa_decode_wide(at, end, &out, out_end, short_runs);
    while (at < end) {
        const unsigned count = *at;
        if (count < 0x80) {
            tsa_fill_words(out, tsa_read_word(at + 1), count);
            out += count;
            at += 3;
        } else {
            const size_t n = 256 - count;
            tsa_copy_words(out, at + 1, n);
            out += n;
            at += 1 + 2 * n;
        }
    }
}

/* A word's two bytes, in the order asked for. */
static void tsa_put_word(uint8_t *at, uint16_t word, int big_endian)
{
    if (big_endian) {
        at[0] = (uint8_t)(word >> 8);
        at[1] = (uint8_t)word;
    } else {
        memcpy(at, &word, 2);
    }
}

/* n pixels of one word, from a pattern made in a register (a pattern
   built in memory and read back wider waits for its stores). Stores of 8
   words, the last of them ending with the n-th, over words already
   written: from 8 to 32 pixels, the commonest runs and so the case
   tested first, always four, at places clamped to the last, so that no
   branch hangs on the length; 4 to 7 as two stores of 4. A build for size
   writes them one at a time. */
static inline void tsa_fill_bytes(uint8_t *out, uint16_t word, uint32_t n, int big_endian)
{
    uint32_t j = 0;
#if TSA_WIDE
    {
        uint8_t pair[2];
        uint16_t host;
        uint32_t eight[4];
        const size_t last = (size_t)n - 8;
        tsa_put_word(pair, word, big_endian);
        memcpy(&host, pair, 2);
        eight[0] = eight[1] = eight[2] = eight[3] = host * 0x00010001u;
        if (last <= 24) {
            memcpy(out, eight, 16);
            memcpy(out + 2 * (last < 8 ? last : 8), eight, 16);
            memcpy(out + 2 * (last < 16 ? last : 16), eight, 16);
            memcpy(out + 2 * last, eight, 16);
            return;
        }
        if (n > 32) {
            for (; j < last; j += 8) memcpy(out + 2 * (size_t)j, eight, 16);
            memcpy(out + 2 * last, eight, 16);
            return;
        }
        if (n >= 4) {
            memcpy(out, eight, 8);
            memcpy(out + 2 * ((size_t)n - 4), eight, 8);
            return;
        }
    }
#endif
    for (; j < n; ++j) tsa_put_word(out + 2 * j, word, big_endian);
}

/* Writes the next n pixels to the words at out, in the byte order asked
   for. A transparent pixel is written as *fill or, when fill is NULL, leaves
   its place as it was. */
static void tsa_draw_pixels(tsa_stream *s, uint8_t *out, uint32_t n, int big_endian, const uint16_t *fill)
{
    while (n > 0) {
        const uint8_t *literal;
        const uint32_t k = tsa_take_span(s, n, &literal);
        uint32_t j;
        if (literal == NULL) {
            if (s->word != TSA_TRANSPARENT)
                tsa_fill_bytes(out, s->word, k, big_endian);
            else if (fill != NULL)
                tsa_fill_bytes(out, *fill, k, big_endian);
        } else {
            for (j = 0; j < k; ++j) {
                const uint16_t word = tsa_read_word(literal + 2 * j);
                if (word != TSA_TRANSPARENT)
                    tsa_put_word(out + 2 * j, word, big_endian);
                else if (fill != NULL)
                    tsa_put_word(out + 2 * j, *fill, big_endian);
            }
        }
        out += 2 * (size_t)k;
        n -= k;
    }
}

#if TSA_WIDE
/* The next token of a checked compressed body at *at: returns its length,
   and either *literal, where its words are, or (with *literal NULL) its
   run's *word. Branches rather than selects on the kind of token, so that
   the next token's place is guessed rather than waited for. */
static uint32_t tsa_next_token(const uint8_t **at, const uint8_t **literal, uint16_t *word)
{
    const uint8_t *token = *at;
    const unsigned count = *token;
    if (count >= 0x80) {
        *literal = token + 1;
        *at = token + 1 + 2 * (256u - count);
        return 256u - count;
    }
    *literal = NULL;
    *word = tsa_read_word(token + 1);
    *at = token + 3;
    return count;
}

/* n words of a literal to the framebuffer, the transparent ones left out. */
static void tsa_draw_literal(uint8_t *out, const uint8_t *from, uint32_t n, int big_endian)
{
    uint32_t j;
    for (j = 0; j < n; ++j) {
        const uint16_t pixel = tsa_read_word(from + 2 * j);
        if (pixel != TSA_TRANSPARENT) tsa_put_word(out + 2 * j, pixel, big_endian);
    }
}

/* k pixels of a token at out: a run's word, unless transparent, or the
   literal's words at `literal`. */
static inline void tsa_draw_piece(uint8_t *out, const uint8_t *literal, uint16_t word, uint32_t k,
                                  int big_endian)
{
    if (literal != NULL)
        tsa_draw_literal(out, literal, k, big_endian);
    else if (word != TSA_TRANSPARENT)
        tsa_fill_bytes(out, word, k, big_endian);
}

/* A parsed compressed sprite drawn token by token, rather than a row at a
   time through a stream: its rows [row_lo, row_hi), its columns [col_lo,
   col_hi), its pixel (row_lo, col_lo) landing at `origin`. `room` counts
   the pixels left to draw on the row. A token that fits in them, most of
   them, is drawn whole; one that runs on is cut where the row ends, and
   the pixels clipped away between one row's drawn part and the next
   (`gap`, none when the columns are not clipped) are passed over. */
static void tsa_blit_tokens(const tsa_sprite *sprite, uint8_t *origin, size_t fb_stride, uint32_t col_lo,
                            uint32_t col_hi, uint32_t row_lo, uint32_t row_hi, int big_endian)
{
    const uint8_t *at = sprite->body, *literal = NULL;
    const uint32_t shown = col_hi - col_lo, gap = sprite->width - shown;
    const size_t skip = fb_stride - 2 * (size_t)shown;
    uint32_t hide = row_lo * sprite->width + col_lo; /* < pixels */
    uint32_t rows = row_hi - row_lo, room = shown, n = 0;
    uint16_t word = 0;
    uint8_t *out = origin;
    for (;;) {
        /* Passes over `hide` pixels, leaving the rest of a token in n. */
        while (n <= hide) {
            hide -= n;
            n = tsa_next_token(&at, &literal, &word);
        }
        n -= hide;
        if (literal != NULL) literal += 2 * (size_t)hide;
        for (;;) {
            if (n > room) {
                tsa_draw_piece(out, literal, word, room, big_endian);
                if (literal != NULL) literal += 2 * (size_t)room;
                n -= room;
                break;
            }
            tsa_draw_piece(out, literal, word, n, big_endian);
            out += 2 * (size_t)n;
            room -= n;
            if (room == 0) {
                n = 0;
                break;
            }
            n = tsa_next_token(&at, &literal, &word);
        }
        /* The row is drawn. */
        if (--rows == 0) return;
        out += 2 * (size_t)room + skip;
        room = shown;
        hide = gap;
    }
}
#endif

/* Of `length` pixels in a line whose first lies at `at` on a line of
   `limit` pixels from 0, the ones [*lo, *hi) fall on it, the first of them
   at *to. Unsigned throughout, so no position overflows. */
static void tsa_clip(int32_t at, uint32_t length, uint32_t limit, uint32_t *lo, uint32_t *hi, uint32_t *to)
{
    uint32_t first = 0, room;
    if (at < 0) {
        first = (uint32_t)(-(at + 1)) + 1u; /* -at, even for INT32_MIN */
        room = limit;
        *to = 0;
    } else {
        room = (uint32_t)at < limit ? limit - (uint32_t)at : 0;
        *to = (uint32_t)at;
    }
    if (first >= length || room == 0) {
        *lo = *hi = 0;
        return;
    }
    *lo = first;
    *hi = length - first > room ? first + room : length;
}

/* --------------------------------------------------------------------- */

TSA_API int tsa_parse(const void *data, size_t size, tsa_info *info)
{
    tsa_info own;
    return tsa_check_packet((const uint8_t *)data, size, info != NULL ? info : &own, NULL);
}

TSA_API int tsa_size(const tsa_info *info, uint32_t *width, uint32_t *height)
{
    const int sizes = tsa_size_at(info, 0, width, height);
    return sizes < 0 ? sizes : sizes == 0 ? TSA_E_NO_SIZE : sizes > 1 ? TSA_AMBIGUOUS : 0;
}

TSA_API int tsa_size_at(const tsa_info *info, uint32_t index, uint32_t *width, uint32_t *height)
{
    uint32_t w, h, sizes;
    if (info == NULL) return TSA_E_ARGUMENT;
    sizes = tsa_count_sizes(info->width_byte, info->height_byte, info->pixels, index, &w, &h);
    if (width != NULL) *width = w;
    if (height != NULL) *height = h;
    return (int)sizes;
}

TSA_API int tsa_sprite_parse(tsa_sprite *sprite, const void *data, size_t size, uint32_t width)
{
    if (sprite == NULL) return TSA_E_ARGUMENT;
    return tsa_load(sprite, data, size, width, 1);
}

TSA_API long tsa_sprite_decode(const tsa_sprite *sprite, uint16_t *words, size_t capacity)
{
    if (sprite == NULL || (words == NULL && capacity != 0)) return TSA_E_ARGUMENT;
    if (sprite->error != 0) return sprite->error;
    if (sprite->pixels > capacity) return TSA_E_CAPACITY;
    if (sprite->compressed)
        tsa_decode_tokens(sprite->body, sprite->end, words, words + sprite->pixels, sprite->short_runs);
    else
        tsa_copy_words(words, sprite->body, (size_t)sprite->pixels); /* <= capacity */
    return (long)sprite->pixels;
}

TSA_API long tsa_decode(const void *data, size_t size, uint16_t *words, size_t capacity)
{
    tsa_sprite sprite;
    tsa_load(&sprite, data, size, 0, 0); /* any size: the words are the same */
    return tsa_sprite_decode(&sprite, words, capacity);
}

TSA_API int tsa_sprite_stream(tsa_stream *s, const tsa_sprite *sprite)
{
    if (s == NULL) return TSA_E_ARGUMENT;
    memset(s, 0, sizeof *s);
    s->error = sprite == NULL ? TSA_E_ARGUMENT : sprite->error;
    if (s->error != 0) return s->error;
    tsa_start_body(s, sprite);
    s->width = sprite->width;
    s->rows = sprite->height;
    return 0;
}

TSA_API int tsa_stream_begin(tsa_stream *s, const void *data, size_t size, uint32_t width)
{
    tsa_sprite sprite;
    if (s == NULL) return TSA_E_ARGUMENT;
    tsa_load(&sprite, data, size, width, 1);
    return tsa_sprite_stream(s, &sprite);
}

TSA_API int tsa_stream_row_flags(tsa_stream *s, void *row, unsigned flags, uint16_t background)
{
    const uint16_t fill = (flags & TSA_STREAM_BACKGROUND) != 0 ? background : (uint16_t)TSA_TRANSPARENT;
    if (s == NULL || (flags & ~(TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND)) != 0) return TSA_E_ARGUMENT;
    if (s->error != 0) return s->error;
    if (s->rows == 0) return 0;
    if (row == NULL) return TSA_E_ARGUMENT;
    tsa_draw_pixels(s, (uint8_t *)row, s->width, (flags & TSA_BLIT_BIG_ENDIAN) != 0, &fill);
    --s->rows;
    return 1;
}

TSA_API int tsa_stream_row(tsa_stream *s, uint16_t *row)
{
    return tsa_stream_row_flags(s, row, 0, 0);
}

TSA_API int tsa_sprite_blit(const tsa_sprite *sprite, void *fb, uint32_t fb_width, uint32_t fb_height,
                            size_t fb_stride, int32_t x, int32_t y, unsigned flags)
{
    tsa_stream s;
    uint32_t width, col_lo, col_hi, row_lo, row_hi, fb_x, fb_y, row;
    if (sprite == NULL || fb_stride / 2 < fb_width || (flags & ~TSA_BLIT_BIG_ENDIAN) != 0) return TSA_E_ARGUMENT;
    if (sprite->error != 0) return sprite->error;
    width = sprite->width;
    tsa_clip(x, width, fb_width, &col_lo, &col_hi, &fb_x);
    tsa_clip(y, sprite->height, fb_height, &row_lo, &row_hi, &fb_y);
    if (col_lo == col_hi || row_lo == row_hi) return 0;
    if (fb == NULL) return TSA_E_ARGUMENT;

#if TSA_WIDE
    if (sprite->compressed) {
        uint8_t *const origin = (uint8_t *)fb + (size_t)fb_y * fb_stride + 2 * (size_t)fb_x;
        /* Two calls, so that each byte order gets a loop of its own. */
        if ((flags & TSA_BLIT_BIG_ENDIAN) != 0)
            tsa_blit_tokens(sprite, origin, fb_stride, col_lo, col_hi, row_lo, row_hi, 1);
        else
            tsa_blit_tokens(sprite, origin, fb_stride, col_lo, col_hi, row_lo, row_hi, 0);
        return 0;
    }
#endif
    memset(&s, 0, sizeof s);
    tsa_start_body(&s, sprite);
    tsa_skip_pixels(&s, row_lo * width);
    for (row = row_lo; row < row_hi; ++row) {
        uint8_t *out = (uint8_t *)fb + (size_t)(fb_y + (row - row_lo)) * fb_stride + 2 * (size_t)fb_x;
        tsa_skip_pixels(&s, col_lo);
        tsa_draw_pixels(&s, out, col_hi - col_lo, (flags & TSA_BLIT_BIG_ENDIAN) != 0, NULL);
        if (row + 1 < row_hi) tsa_skip_pixels(&s, width - col_hi);
    }
    return 0;
}

TSA_API int tsa_blit(const void *data, size_t size, uint32_t width,
                     void *fb, uint32_t fb_width, uint32_t fb_height, size_t fb_stride,
                     int32_t x, int32_t y, unsigned flags)
{
    tsa_sprite sprite;
    tsa_load(&sprite, data, size, width, 1);
    return tsa_sprite_blit(&sprite, fb, fb_width, fb_height, fb_stride, x, y, flags);
}

#ifndef TSA_NO_STRERROR
TSA_API const char *tsa_strerror(int code)
{
    switch (code) {
    case 0: return "no error";
    case TSA_AMBIGUOUS: return "several sizes fit the packet";
    case TSA_E_NOT_PACKET: return "not a Tsa packet (no TileSheetArchive header)";
    case TSA_E_FORM: return "unknown form flag";
    case TSA_E_HEADER: return "compressed header is cut short";
    case TSA_E_ODD_RAW: return "raw body has an odd number of bytes";
    case TSA_E_COUNT: return "a token opens with a byte that is not a count byte";
    case TSA_E_PAST_END: return "a token runs past the end";
    case TSA_E_TOO_MANY_PIXELS: return "decodes to more than 268435456 pixels";
    case TSA_E_NO_SIZE: return "no size with the header's width and height bytes gives the pixel count";
    case TSA_E_AMBIGUOUS: return "several sizes fit the packet: give its width";
    case TSA_E_WIDTH: return "the packet cannot have the width given";
    case TSA_E_CAPACITY: return "the buffer is too small for the pixels";
    case TSA_E_ARGUMENT: return "invalid argument (a null buffer, a stride shorter than a row, an unknown flag)";
    default: return "unknown error";
    }
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* TSA_IMPLEMENTED */
#endif /* TSA_IMPLEMENTATION */
