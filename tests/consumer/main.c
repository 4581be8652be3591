#include "qor_aux.h"

int main(void) { return LIBMAIN(0, 0, 0, "") == 1 && WEP(0) == 1 ? 0 : 1; }
