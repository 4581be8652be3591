/* The public header used from C: each export called with C types. */
#include <string.h>

#include "qor_aux.h"

_Static_assert(sizeof(Cell) == 8, "a cell is 8 bytes");

int qor_c_entries_answer_one(void) { return LIBMAIN(0, 0, 0, "") == 1 && WEP(0) == 1; }

/* An empty slot has no shape, and its output is 0.0 with the result 1. */
int qor_c_empty_slot_projects_zero(void) {
    int16_t rows = -1;
    int16_t cols = -1;
    float out = 7.0f;
    return WEP(0) == 1 && TAVO_SHAPE(QOR_SLOT_COUNT, &rows, &cols) == 1 && rows == 0 && cols == 0 &&
           TAVO_INPUT(QOR_SLOT_COUNT, 1, 1.0f) == 0 && TAVO_OUTPUT(QOR_SLOT_COUNT, 1, &out) == 1 &&
           out == 0.0f;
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
    QorReporter mine = {ignore_report, NULL};
    QorReporter before = TAVO_SET_REPORTER(mine);
    QorReporter back = TAVO_SET_REPORTER(before);
    return back.report == ignore_report && back.context == NULL && XAL_TAVO_OPEN(0, "") == 0;
}
