// SetLastError for the tests (see system_errors.hpp). The header comes
// before <windows.h>, whose macros would rewrite the platform layer's names.
#include "tests/support/system_errors.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void qor::test::set_last_error(int code) { ::SetLastError(static_cast<DWORD>(code)); }
