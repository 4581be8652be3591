/* The public header used from C: each export called with C types. */
#include <string.h>

#include "qor_aux.h"

_Static_assert(sizeof(Cell) == 8, "a cell is 8 bytes");

int qor_c_entries_answer_one(void) { return LIBMAIN(0, 0, 0, "") == 1 && WEP(0) == 1; }

/* 1 when an update on a zero-filled array answers -1.0 and, once the array is
 * initialised, the first update answers 50.0. */
int qor_c_rsi_needs_init(void) {
    Cell state[QOR_RSI_STATE_CELLS];
    memset(state, 0, sizeof state);
    if (RSI_UPDATE2(1.0f, 14.0f, state) != QOR_NOT_READY) return 0;
    RSI_INIT2(state);
    return RSI_UPDATE2(1.0f, 14.0f, state) == 50.0f;
}

/* The six arrays of one adaptive-average series. */
typedef struct VexaArrays {
    Cell filter[QOR_FILTER_STATE_CELLS];
    Cell main_state[QOR_VEXA_STATE_CELLS];
    Cell window[QOR_SORT_WINDOW_CELLS];
    Cell avg_ring[QOR_AVG_RING_CELLS];
    Cell raw_ring[QOR_RAW_RING_CELLS];
    Cell hist[QOR_PRICE_HIST_CELLS];
} VexaArrays;

static float vexa_update(VexaArrays* a, float price) {
    return VEXA_UPDATE2(price, 14.0f, 0.0f, a->filter, a->main_state, a->window, a->avg_ring,
                        a->raw_ring, a->hist);
}

/*
 * On zero-filled arrays an update is not ready until VEXA_INIT2 has run;
 * the first update after it is a warm-up call that returns 0.0.
 */
int qor_c_vexa_needs_init(void) {
    VexaArrays a;
    memset(&a, 0, sizeof a);
    if (vexa_update(&a, 100.0f) != QOR_NOT_READY) return 0;
    VEXA_INIT2(a.filter, a.main_state, a.window);
    return vexa_update(&a, 100.0f) == 0.0f;
}
