/*
 * A host's loop in C: zero-filled state arrays for one series, an init call,
 * then one update per bar, oldest first, for the adaptive average and the
 * smoothed RSI. A bar without a price (NaN) is skipped by both.
 *
 *   build/examples/host_loop
 */
#include <math.h>
#include <stdio.h>

#include "qor_aux.h"

int main(void) {
    /* The host owns every array and zero-fills it before the init call. */
    Cell filter[QOR_FILTER_STATE_CELLS] = {0};
    Cell vexa[QOR_VEXA_STATE_CELLS] = {0};
    Cell sort_window[QOR_SORT_WINDOW_CELLS] = {0};
    Cell avg_ring[QOR_AVG_RING_CELLS] = {0};
    Cell raw_ring[QOR_RAW_RING_CELLS] = {0};
    Cell price_hist[QOR_PRICE_HIST_CELLS] = {0};
    Cell rsi[QOR_RSI_STATE_CELLS] = {0};

    /* Before the init call an update only says "not ready". */
    const float early = RSI_UPDATE2(100.0f, 14.0f, rsi);
    printf("before init: %.1f\n", early);

    VEXA_INIT2(filter, vexa, sort_window);
    RSI_INIT2(rsi);

    const int bars = 60;
    int warm_up_zero = 1;
    for (int bar = 1; bar <= bars; ++bar) {
        /* A small made-up series: a slow rise with a wiggle, and bar 45 missing. */
        const float price = bar == 45 ? NAN : 100.0f + 0.25f * (float)bar + 1.5f * (float)(bar % 5);
        const float average = VEXA_UPDATE2(price, 14.0f, 0.0f, filter, vexa, sort_window, avg_ring,
                                           raw_ring, price_hist);
        const float index = RSI_UPDATE2(price, 14.0f, rsi);
        /* The average's first 30 bars only fill its history and return 0.0. */
        if (bar <= 30 && average != 0.0f) warm_up_zero = 0;
        if (bar >= 29 && bar <= 32) {
            printf("bar %d: price %.2f average %.4f index %.4f\n", bar, price, average, index);
        }
        if (isnan(price)) {
            printf("bar %d: no price, average %s, index %s (skipped)\n", bar,
                   isnan(average) ? "NaN" : "a value", isnan(index) ? "NaN" : "a value");
        }
        if (bar == bars) {
            printf("last bar %d: average %.4f index %.4f\n", bar, average, index);
        }
    }
    printf("bars 1 to 30 of the average: %s\n", warm_up_zero ? "0.0, its warm-up" : "values");
    return 0;
}
