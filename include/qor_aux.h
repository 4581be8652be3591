/*
 * qor_aux.h: the C interface of the QOR add-in module.
 *
 * A host (a trading platform's indicator scripts, or any C or C++ program)
 * calls these functions bar by bar. The two indicators keep all per-series
 * state in arrays of Cell that the host owns, zero-fills before the first
 * call and passes by address on every call. The projector keeps ten
 * module-global slots, numbered 1 to 10.
 *
 * The header is valid C99 and C++.
 *
 * On Windows the module is qor_aux.dll, 32-bit or 64-bit, and every export is
 * __stdcall under its plain name (VEXA_UPDATE2, never _VEXA_UPDATE2@36).
 * Any Windows compiler can call every export: arguments are numbers and
 * addresses, no struct is passed or returned by value, and the one callback
 * type is __stdcall as well.
 */
#ifndef QOR_AUX_H
#define QOR_AUX_H

#include <stdint.h>

/*
 * QOR_API(type) declares an export returning `type`: on Windows with the
 * __stdcall convention and dllexport (dllimport for clients of the DLL;
 * neither with QOR_AUX_STATIC, for clients of a static build), elsewhere with
 * default visibility. The calling convention has to stand between the result
 * type and the name, hence the function-like form.
 */
#if defined(_WIN32)
#define QOR_CALL __stdcall
#if defined(QOR_AUX_BUILDING)
#define QOR_API(type) __declspec(dllexport) type QOR_CALL
#elif defined(QOR_AUX_STATIC)
#define QOR_API(type) type QOR_CALL
#else
#define QOR_API(type) __declspec(dllimport) type QOR_CALL
#endif
#else
#define QOR_CALL
#define QOR_API(type) __attribute__((visibility("default"))) type QOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One element of a host-owned state array: 8 bytes, of which the library
 * reads and writes only the first 4 (a 32-bit float or a 32-bit signed
 * integer). Cell k of an array begins at byte 8 * k.
 */
typedef struct Cell {
    unsigned char bytes[8];
} Cell;

/* Least number of cells of each state array. */
#define QOR_FILTER_STATE_CELLS 15 /* sState */
#define QOR_SORT_WINDOW_CELLS 128 /* aSortWin */
#define QOR_AVG_RING_CELLS 128    /* aAvgRing */
#define QOR_RAW_RING_CELLS 11     /* aRawRing */
#define QOR_VEXA_STATE_CELLS 33   /* sVexaState */
#define QOR_PRICE_HIST_CELLS 62   /* aPriceHist */
#define QOR_RSI_STATE_CELLS 20    /* sRsiState */

/* Number of projector slots; slots are numbered 1 to QOR_SLOT_COUNT. */
#define QOR_SLOT_COUNT 10

/* Returned by an indicator update whose state array was never initialised. */
#define QOR_NOT_READY (-1.0f)

/* Load entry: always succeeds (returns 1). The arguments are ignored. */
QOR_API(int16_t)
LIBMAIN(uint16_t instance, uint16_t data_segment, uint16_t heap_size, const char* command_line);

/* Unload entry: releases every projector slot and returns 1. */
QOR_API(int16_t) WEP(int16_t exit_code);

/*
 * Adaptive moving average: prepares a zero-filled series. Does nothing when
 * an array address is null.
 */
QOR_API(void) VEXA_INIT2(Cell* sState, Cell* sVexaState, Cell* aSortWin);

/*
 * Adaptive moving average: takes one bar and returns the average for it,
 * 0.0 during the first 30 calls, -1.0 on an uninitialised series (a null
 * array address counts as one, and so do arrays whose counts or positions
 * hold values the average cannot leave there: nothing is written), and NaN
 * for a price that is not finite (the bar is skipped, nothing is written).
 */
QOR_API(float)
VEXA_UPDATE2(float price, float length, float phase, Cell* sState, Cell* sVexaState, Cell* aSortWin,
             Cell* aAvgRing, Cell* aRawRing, Cell* aPriceHist);

/*
 * Adaptive moving average for many series over a block of bars: the same
 * values, and the same state in every array, as calling
 * VEXA_UPDATE2(prices[k], lengths[k], phases[k], a[0], ..., a[5]) with
 * k = b * series + i and a = arrays + 6 * i for every bar b of 0..bars-1 in
 * turn and, within a bar, every series i of 0..series-1. prices, lengths,
 * phases and values are bars x series, bar-major; values receives what
 * VEXA_UPDATE2 returns. ready, unless null, receives 1 where series i gives
 * a value of its own after bar b (its first 30 bars are over), else 0.
 * arrays holds six addresses per series, in VEXA_UPDATE2's order (sState,
 * sVexaState, aSortWin, aAvgRing, aRawRing, aPriceHist; a null one counts
 * as never initialised); the arrays of different series must be distinct.
 * Series run side by side on the processor's vector unit where it has one.
 * Does nothing when series or bars is not positive or an address other
 * than ready is null.
 */
QOR_API(void)
VEXA_UPDATE_MANY(int32_t series, int32_t bars, const float* prices, const float* lengths,
                 const float* phases, float* values, uint8_t* ready, Cell* const* arrays);

/*
 * Smoothed relative strength index: prepares a zero-filled series. Does
 * nothing when the array address is null.
 */
QOR_API(void) RSI_INIT2(Cell* sRsiState);

/*
 * Smoothed relative strength index: takes one bar and returns the index,
 * 0 to 100; 50.0 during start and warm-up calls, -1.0 on an uninitialised
 * series (a null array address counts as one, and so does an array whose
 * counter or period holds a value the index cannot leave there: nothing is
 * written), NaN for a price that is not finite (the bar is skipped).
 */
QOR_API(float) RSI_UPDATE2(float price, float length, Cell* sRsiState);

/*
 * Smoothed relative strength index for many series over a block of bars:
 * the same values, and the same state in every array, as calling
 * RSI_UPDATE2(prices[k], lengths[k], states[i]) with k = b * series + i for
 * every bar b of 0..bars-1 in turn and, within a bar, every series i of
 * 0..series-1. prices, lengths and values are bars x series, bar-major;
 * values receives what RSI_UPDATE2 returns. ready, unless null, receives 1
 * where series i gives a computed value after bar b (its bar counter then
 * stands above its period), else 0. states[i] is series i's sRsiState (null
 * counts as never initialised); the arrays must be distinct. Series run
 * side by side on the processor's vector unit where it has one. Does
 * nothing when series or bars is not positive or an address other than
 * ready is null.
 */
QOR_API(void)
RSI_UPDATE_MANY(int32_t series, int32_t bars, const float* prices, const float* lengths,
                float* values, uint8_t* ready, Cell* const* states);

/*
 * Projector: loads a coefficient file into slot 1..10. Returns 1 on success
 * and 0 on any failure, which leaves the slot as it was. Every failure is
 * reported through the reporter, except a slot number outside 1..10.
 * On Windows `path` is in the ANSI code page, as the host's own calls take
 * it, and may be longer than MAX_PATH (260); TAVO_LOAD takes UTF-8.
 */
QOR_API(int16_t) XAL_TAVO_OPEN(int16_t slot, const char* path);

/*
 * Kinds of load failure, each with the report XAL_TAVO_OPEN shows for it.
 */
#define QOR_LOAD_OK 0           /* loaded; nothing reported */
#define QOR_LOAD_CANNOT_OPEN 1  /* "Cannot open coefficient file!" */
#define QOR_LOAD_CANNOT_READ 2  /* "Cannot read coefficient file!": no complete header */
#define QOR_LOAD_NO_MEMORY 3    /* "Insufficient Memory!" */
#define QOR_LOAD_BAD_MATRIX 4   /* "Error Reading Coefficient File!": a header the
                                   projector cannot use, or a matrix shorter than
                                   the header announces */
#define QOR_LOAD_BAD_SLOT 5     /* a slot number outside 1..10; nothing reported */

#define QOR_LOAD_DETAIL_SIZE 256

/*
 * What became of a load, as TAVO_LOAD describes it. Fixed-width fields, laid
 * out without padding on 32- and 64-bit targets alike.
 */
typedef struct QorLoadFailure {
    /* The report's text and title exactly as XAL_TAVO_OPEN shows them
     * (static strings of the library); null for QOR_LOAD_OK and
     * QOR_LOAD_BAD_SLOT. */
    const char* text;
    const char* title;
    int32_t kind;  /* QOR_LOAD_... */
    int32_t style; /* the report's message-box style, as for the reporter */
    /* The system's error code (errno; GetLastError on Windows) when the file
     * could not be opened or read, else 0. */
    int32_t system_error;
    int32_t reserved; /* 0 */
    /* Which check failed, in words, for a person fixing the file; always
     * terminated, empty for QOR_LOAD_OK. For example:
     *   QOR_LOAD_CANNOT_OPEN  the system's reason: "No such file or directory"
     *   QOR_LOAD_CANNOT_READ  "file holds 10 bytes, fewer than the 16 of the header"
     *   QOR_LOAD_BAD_MATRIX   "rows 3 x columns 9000: more than 8192 columns",
     *                         "header row count is not a number",
     *                         "file holds 1,200 of the 2,048 numbers the header announces"
     *   QOR_LOAD_NO_MEMORY    "no memory for the matrix (32,760 numbers, 262,080 bytes)" */
    char detail[QOR_LOAD_DETAIL_SIZE];
} QorLoadFailure;

/*
 * Projector: loads a coefficient file into slot 1..10 exactly as
 * XAL_TAVO_OPEN does (same checks, same slot afterwards, same result), but
 * reports nothing: no beep, no message box, no call of the reporter. When
 * `failure` is not null, the outcome is described in *failure, success
 * included. For callers that word failures themselves (the tool, the Python
 * module); safe to call for different slots from different threads.
 * `path` is UTF-8 on every platform: on Windows it reaches any file name,
 * outside the ANSI code page too, and paths longer than MAX_PATH (260);
 * invalid UTF-8 fails to open (system_error ERROR_NO_UNICODE_TRANSLATION).
 * Elsewhere the bytes are the file's name.
 */
QOR_API(int16_t) TAVO_LOAD(int16_t slot, const char* path, QorLoadFailure* failure);

/*
 * Projector: normalises input `index` (1..K) of a slot by its offset and
 * scale and stores it. Returns 1, or 0 with nothing stored for an empty slot,
 * a number out of range, or a value whose normalised form would not be
 * finite (a scale of 0.0, a value that is not finite): the input then keeps
 * its earlier value.
 */
QOR_API(int16_t) TAVO_INPUT(int16_t slot, int16_t index, float value);

/*
 * Projector: sets inputs 1..count of a slot to values[0..count-1], all or
 * none. Each value is judged as TAVO_INPUT judges it; when every one is
 * taken, all are stored and 1 is returned. Otherwise 0 is returned and no
 * input changes. When `refused` is not null, *refused receives the number
 * (1..count) of the first input that refused its value, 0 when the call
 * itself is refused (an empty slot, a slot out of range, a count outside
 * 0..K, null values) and 0 on success. A count of 0 stores nothing and
 * returns 1 for a loaded slot.
 */
QOR_API(int16_t) TAVO_INPUTS(int16_t slot, int16_t count, const float* values, int16_t* refused);

/*
 * Projector: judges values[0..count-1] for inputs 1..count exactly as
 * TAVO_INPUTS does, with the same result and *refused, but stores nothing.
 * For a caller that must know a batch of rows is taken before it sets the
 * first.
 */
QOR_API(int16_t)
TAVO_CHECK_INPUTS(int16_t slot, int16_t count, const float* values, int16_t* refused);

/*
 * Projector: writes output `index` (1..K) of a slot to *out and returns 1.
 * An empty slot writes 0.0 for any index. Returns 0, writing nothing, for a
 * slot or index out of range or a null `out`.
 */
QOR_API(int16_t) TAVO_OUTPUT(int16_t slot, int16_t index, float* out);

/*
 * Projector: writes the row and column counts of a slot's matrix (0 and 0
 * while it holds none). Returns 1, or 0 for a slot number outside 1..10 or
 * a null address.
 * The slot has K = cols inputs and outputs.
 */
QOR_API(int16_t) TAVO_SHAPE(int16_t slot, int16_t* rows, int16_t* cols);

/*
 * Receives the projector's load error reports: the message text, the title
 * and the message-box style (0x2000 task-modal, 0x1000 system-modal). It has
 * the exports' calling convention (__stdcall on Windows).
 */
typedef void(QOR_CALL* QorReportFn)(void* context, const char* text, const char* title,
                                    uint16_t style);

typedef struct QorReporter {
    QorReportFn report; /* null selects the default */
    void* context;      /* passed back to report unchanged */
} QorReporter;

/*
 * Installs `report` (called with `context`) for the projector's load errors
 * and returns 1; when `previous` is not null, the reporter it replaces is
 * written there. A null `report` selects the default: on Windows a message
 * box with the text, title and style, elsewhere one line "<title>: <text>"
 * on standard error. Safe while loads run on other threads: a report calls
 * one installed callback with that callback's own context; one already under
 * way when the reporter is replaced may still reach the reporter replaced.
 */
QOR_API(int16_t) TAVO_SET_REPORTER(QorReportFn report, void* context, QorReporter* previous);

#ifdef __cplusplus
}
#endif

#endif /* QOR_AUX_H */
