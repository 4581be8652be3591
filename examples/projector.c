/*
 * The projector with a coefficient file written here: two inputs, two
 * outputs. The file is two doubles (rows 4, columns 2), then the matrix row
 * by row: the weights of input 1, those of input 2, the offsets, the scales.
 *
 *   build/examples/projector [DIR]   (writes DIR/two_inputs.coef; default: .)
 */
#include <stdio.h>
#include <string.h>

#include "qor_aux.h"

/* Writes doubles in the machine's byte order: the file is little-endian, as
 * every machine that runs this library is. */
static int write_coefficients(const char* path) {
    const double file[] = {
        4.0,  2.0,  /* rows, columns */
        1.0,  2.0,  /* input 1's weight in output 1 and in output 2 */
        3.0,  4.0,  /* input 2's weights */
        10.0, 20.0, /* offsets of inputs 1 and 2 */
        2.0,  5.0,  /* scales of inputs 1 and 2 */
    };
    FILE* out = fopen(path, "wb");
    if (!out) return 0;
    const size_t written = fwrite(file, sizeof file[0], sizeof file / sizeof file[0], out);
    return fclose(out) == 0 && written == sizeof file / sizeof file[0];
}

int main(int argc, char** argv) {
    char path[4096];
    snprintf(path, sizeof path, "%s/two_inputs.coef", argc > 1 ? argv[1] : ".");
    if (!write_coefficients(path)) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    const int16_t slot = 1;
    if (XAL_TAVO_OPEN(slot, path) != 1) return 1; /* the reporter has said why */

    /* Input 1: (14 - 10) / 2 = 2; input 2: (25 - 20) / 5 = 1. */
    TAVO_INPUT(slot, 1, 14.0f);
    TAVO_INPUT(slot, 2, 25.0f);
    float out1 = 0.0f;
    float out2 = 0.0f;
    TAVO_OUTPUT(slot, 1, &out1); /* 1 x 2 + 3 x 1 */
    TAVO_OUTPUT(slot, 2, &out2); /* 2 x 2 + 4 x 1 */
    printf("output 1 = %g, output 2 = %g\n", out1, out2);

    /* A file that is not there: the load says so and the slot keeps its matrix. */
    char missing[4096];
    snprintf(missing, sizeof missing, "%s/missing.coef", argc > 1 ? argv[1] : ".");
    const int16_t loaded = XAL_TAVO_OPEN(slot, missing);
    TAVO_OUTPUT(slot, 1, &out1);
    printf("missing file: load returned %d, output 1 still %g\n", loaded, out1);
    return out1 == 5.0f && out2 == 8.0f && loaded == 0 ? 0 : 1;
}
