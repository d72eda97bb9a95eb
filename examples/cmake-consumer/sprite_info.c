/* Prints the number and size of each packet named on the command line, read
   with tsa.h as a game's loader reads them before it draws a sprite. */
#include <stdio.h>
#include <stdlib.h>

#define TSA_IMPLEMENTATION
#include "tsa.h"

/* The whole file in a buffer the caller frees; NULL when it cannot be read. */
static unsigned char *ReadWholeFile(const char *path, size_t *size)
{
    FILE *file = fopen(path, "rb");
    unsigned char *data = NULL;
    long length;
    if (file == NULL) return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        data = malloc((size_t)length + 1);
        if (data != NULL && fread(data, 1, (size_t)length, file) != (size_t)length) {
            free(data);
            data = NULL;
        }
        *size = (size_t)length;
    }
    fclose(file);
    return data;
}

static int ShowPacket(const char *path)
{
    size_t size = 0;
    unsigned char *data = ReadWholeFile(path, &size);
    tsa_info info;
    uint32_t width = 0, height = 0;
    int result;
    if (data == NULL) {
        fprintf(stderr, "sprite_info: cannot read %s\n", path);
        return 1;
    }
    result = tsa_parse(data, size, &info);
    if (result == 0) result = tsa_size(&info, &width, &height);
    free(data);
    if (result < 0) {
        fprintf(stderr, "sprite_info: %s: %s\n", path, tsa_strerror(result));
        return 1;
    }
    printf("%s: packet %ld, %lux%lu\n", path, (long)info.number, (unsigned long)width,
           (unsigned long)height);
    return 0;
}

int main(int argc, char **argv)
{
    int status = 0;
    int i;
    for (i = 1; i < argc; ++i) status |= ShowPacket(argv[i]);
    return status;
}
