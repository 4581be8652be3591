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
