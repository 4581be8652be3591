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

/* Two series over two bars from C: the second bar's start calls answer 50.0
 * and say not ready; a null state answers -1.0. */
int qor_c_rsi_many_runs(void) {
    Cell a[QOR_RSI_STATE_CELLS];
    Cell* states[2];
    float prices[4] = {1.0f, 2.0f, 1.5f, 2.5f};
    float lengths[4] = {14.0f, 14.0f, 14.0f, 14.0f};
    float values[4];
    uint8_t ready[4];
    memset(a, 0, sizeof a);
    RSI_INIT2(a);
    states[0] = a;
    states[1] = NULL;
    RSI_UPDATE_MANY(2, 2, prices, lengths, values, ready, states);
    return values[0] == 50.0f && values[2] == 50.0f && values[1] == QOR_NOT_READY &&
           values[3] == QOR_NOT_READY && ready[0] == 0 && ready[2] == 0;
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

/* Two series over two bars from C: warm-up calls answer 0.0 and say not
 * ready; a series with a null array answers -1.0. */
int qor_c_vexa_many_runs(void) {
    VexaArrays a;
    Cell* arrays[12];
    float prices[4] = {1.0f, 2.0f, 1.5f, 2.5f};
    float lengths[4] = {14.0f, 14.0f, 14.0f, 14.0f};
    float phases[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float values[4];
    uint8_t ready[4];
    memset(&a, 0, sizeof a);
    VEXA_INIT2(a.filter, a.main_state, a.window);
    arrays[0] = a.filter;
    arrays[1] = a.main_state;
    arrays[2] = a.window;
    arrays[3] = a.avg_ring;
    arrays[4] = a.raw_ring;
    arrays[5] = a.hist;
    memcpy(arrays + 6, arrays, 6 * sizeof arrays[0]);
    arrays[9] = NULL;
    VEXA_UPDATE_MANY(2, 2, prices, lengths, phases, values, ready, arrays);
    return values[0] == 0.0f && values[2] == 0.0f && values[1] == QOR_NOT_READY &&
           values[3] == QOR_NOT_READY && ready[0] == 0 && ready[2] == 0;
}

/* An empty slot has no shape, takes no input, and its output is 0.0 with the
 * result 1. */
int qor_c_empty_slot_projects_zero(void) {
    int16_t rows = -1;
    int16_t cols = -1;
    int16_t refused = -1;
    const float values[1] = {1.0f};
    float out = 7.0f;
    return WEP(0) == 1 && TAVO_SHAPE(QOR_SLOT_COUNT, &rows, &cols) == 1 && rows == 0 && cols == 0 &&
           TAVO_INPUT(QOR_SLOT_COUNT, 1, 1.0f) == 0 &&
           TAVO_INPUTS(QOR_SLOT_COUNT, 1, values, &refused) == 0 && refused == 0 &&
           TAVO_CHECK_INPUTS(QOR_SLOT_COUNT, 1, values, NULL) == 0 &&
           TAVO_OUTPUT(QOR_SLOT_COUNT, 1, &out) == 1 && out == 0.0f;
}

static void QOR_CALL ignore_report(void* context, const char* text, const char* title,
                                   uint16_t style) {
    (void)context;
    (void)text;
    (void)title;
    (void)style;
}

/* A reporter installed from C is handed back when it is replaced. */
int qor_c_reporter_round_trip(void) {
    int mark = 0;
    QorReporter before = {NULL, NULL};
    QorReporter back = {NULL, NULL};
    int ok = TAVO_SET_REPORTER(ignore_report, &mark, &before) == 1;
    ok = ok && TAVO_SET_REPORTER(before.report, before.context, &back) == 1;
    return ok && back.report == ignore_report && back.context == &mark && XAL_TAVO_OPEN(0, "") == 0;
}
