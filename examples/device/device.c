/* A device's side of packets: two sprites, embedded in the program by
 *
 *     tsatool carray coin.tsa hero.tsa > sprites.h
 *
 * are drawn with tsa.h onto a 64 x 48 RGB565 framebuffer, overlapping and
 * hanging off its edges, and the framebuffer is written out as a PPM image
 * (a display driver would send it to the screen instead).
 *
 * Usage: tsa_device_example OUT.ppm
 */
#include <stdio.h>

#define TSA_IMPLEMENTATION
#include "tsa.h"

#include "sprites.h"

#define FB_WIDTH 64
#define FB_HEIGHT 48
#define BACKGROUND 0x2945u /* a dark grey */

static uint16_t framebuffer[FB_HEIGHT][FB_WIDTH];

struct placement {
    const unsigned char *packet;
    size_t size;
    uint32_t width;
    int32_t x, y;
};

/* Back to front: the hero stands in front of the first coin. */
static const struct placement scene[] = {
    {coin, sizeof coin, COIN_WIDTH, -10, -6}, /* off the top-left corner */
    {coin, sizeof coin, COIN_WIDTH, 44, 30},  /* off the bottom-right corner */
    {hero, sizeof hero, HERO_WIDTH, 12, 4},   /* over the first coin */
    {hero, sizeof hero, HERO_WIDTH, 56, 30},  /* off the right and the bottom edge */
};

/* A P6 image; each 5- or 6-bit channel widened to 8 bits by repeating its
   top bits. */
static int WritePpm(const char *path)
{
    FILE *file = fopen(path, "wb");
    int x, y, ok;
    if (file == NULL) return 0;
    ok = fprintf(file, "P6\n%d %d\n255\n", FB_WIDTH, FB_HEIGHT) > 0;
    for (y = 0; y < FB_HEIGHT && ok; ++y) {
        for (x = 0; x < FB_WIDTH && ok; ++x) {
            const unsigned word = framebuffer[y][x];
            const unsigned r = word >> 11, g = (word >> 5) & 63, b = word & 31;
            const unsigned char rgb[3] = {(unsigned char)(r << 3 | r >> 2), (unsigned char)(g << 2 | g >> 4),
                                          (unsigned char)(b << 3 | b >> 2)};
            ok = fwrite(rgb, 1, 3, file) == 3;
        }
    }
    return fclose(file) == 0 && ok;
}

int main(int argc, char **argv)
{
    size_t i;
    int x, y;
    if (argc != 2) {
        fprintf(stderr, "usage: tsa_device_example OUT.ppm\n");
        return 2;
    }
    for (y = 0; y < FB_HEIGHT; ++y)
        for (x = 0; x < FB_WIDTH; ++x) framebuffer[y][x] = BACKGROUND;
    for (i = 0; i < sizeof scene / sizeof scene[0]; ++i) {
        const struct placement *p = &scene[i];
        const int result = tsa_blit(p->packet, p->size, p->width, framebuffer, FB_WIDTH, FB_HEIGHT,
                                    sizeof framebuffer[0], p->x, p->y, 0);
        if (result != 0) {
            fprintf(stderr, "tsa_device_example: sprite %u: %s\n", (unsigned)i, tsa_strerror(result));
            return 1;
        }
    }
    if (!WritePpm(argv[1])) {
        fprintf(stderr, "tsa_device_example: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
