/*
 * A program built against the installed package, linked to the library (on
 * Windows through an import library): calls exports of every kind of
 * signature and checks what they answer. Its arrays are static, so that it
 * needs nothing of a C runtime and also links without one.
 */
#include "qor_aux.h"

static Cell rsi[QOR_RSI_STATE_CELLS];
static Cell filter[QOR_FILTER_STATE_CELLS], vexa[QOR_VEXA_STATE_CELLS];
static Cell window[QOR_SORT_WINDOW_CELLS], avg_ring[QOR_AVG_RING_CELLS];
static Cell raw_ring[QOR_RAW_RING_CELLS], history[QOR_PRICE_HIST_CELLS];

int main(void) {
    int bar;
    float index = 0.0f, average = 0.0f, output = -1.0f;
    int16_t rows = -1, cols = -1;
    if (LIBMAIN(0, 0, 0, "") != 1) return 1;
    RSI_INIT2(rsi);
    VEXA_INIT2(filter, vexa, window);
    for (bar = 0; bar < 200; ++bar) {
        const float price = 100.0f + (float)(bar % 7) - (float)(bar % 3);
        index = RSI_UPDATE2(price, 14.0f, rsi);
        average = VEXA_UPDATE2(price, 14.0f, 0.0f, filter, vexa, window, avg_ring, raw_ring,
                               history);
    }
    if (!(index > 0.0f && index < 100.0f)) return 2;
    if (!(average > 90.0f && average < 110.0f)) return 3;
    if (TAVO_SHAPE(1, &rows, &cols) != 1 || rows != 0 || cols != 0) return 4;
    if (TAVO_OUTPUT(1, 1, &output) != 1 || output != 0.0f) return 5;
    if (TAVO_INPUT(1, 1, 1.0f) != 0) return 6;
    if (TAVO_INPUTS(1, 1, &output, &rows) != 0 || TAVO_CHECK_INPUTS(1, 1, &output, &rows) != 0) {
        return 6;
    }
    return WEP(0) == 1 ? 0 : 7;
}
