/* The public header used from C: each export called with C types. */
#include <string.h>

#include "qor_aux.h"

_Static_assert(sizeof(Cell) == 8, "a cell is 8 bytes");

int qor_c_entries_answer_one(void) { return LIBMAIN(0, 0, 0, "") == 1 && WEP(0) == 1; }
