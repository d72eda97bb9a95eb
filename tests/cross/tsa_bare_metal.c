/* A Cortex-M0 program with no C library that calls every function of tsa.h:
 * linked with -nostdlib and libgcc alone, it shows that the code needs
 * nothing beyond the three functions of <string.h> defined here (and
 * libgcc's division, as the M0 has no divide instruction). It is linked,
 * never run.
 *
 * A new function of tsa.h gets its call in CallEveryFunction. */
#include "tsa.h"

#include <string.h>

static const unsigned char packet[] = {'T', 'i', 'l', 'e', 'S', 'h', 'e', 'e', 't', 'A', 'r', 'c', 'h', 'i', 'v',
                                       'e', 7, 0, 0, 0, 1, 1, 0x08, 0, 0x1F, 0x00};
static uint16_t screen[16][16];
volatile long result; /* kept, so that nothing is left out */

static void CallEveryFunction(void)
{
    tsa_info info;
    tsa_stream stream;
    tsa_sprite sprite;
    uint32_t width, height;
    uint16_t row[16];
    result += tsa_parse(packet, sizeof packet, &info);
    result += tsa_size(&info, &width, &height);
    result += tsa_size_at(&info, 0, &width, &height);
    result += tsa_decode(packet, sizeof packet, row, 16);
    result += tsa_stream_begin(&stream, packet, sizeof packet, 0);
    result += tsa_stream_row(&stream, row);
    result += tsa_blit(packet, sizeof packet, 1, screen, 16, 16, sizeof screen[0], 3, 4, TSA_BLIT_BIG_ENDIAN);
    result += tsa_stream_row_flags(&stream, row, TSA_BLIT_BIG_ENDIAN | TSA_STREAM_BACKGROUND, 0x0841);
    result += tsa_sprite_parse(&sprite, packet, sizeof packet, 0);
    result += tsa_sprite_decode(&sprite, row, 16);
    result += tsa_sprite_stream(&stream, &sprite);
    result += tsa_sprite_blit(&sprite, screen, 16, 16, sizeof screen[0], 5, 6, 0);
#ifndef TSA_NO_STRERROR
    result += tsa_strerror(TSA_E_FORM)[0];
#endif
}

/* What the device's own runtime provides: written out byte by byte (built
   with -fno-builtin, so that these loops do not become calls to
   themselves). */
void *memcpy(void *to, const void *from, size_t n)
{
    unsigned char *out = (unsigned char *)to;
    const unsigned char *in = (const unsigned char *)from;
    while (n-- > 0) *out++ = *in++;
    return to;
}

void *memset(void *to, int byte, size_t n)
{
    unsigned char *out = (unsigned char *)to;
    while (n-- > 0) *out++ = (unsigned char)byte;
    return to;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (; n > 0; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

void _start(void);

void _start(void)
{
    CallEveryFunction();
    for (;;) {
    }
}
