// Load and unload entries of the add-in module.
#include "ground/float_env.hpp"
#include "qor_aux.h"
#include "tavo/slots.hpp"

extern "C" {

QOR_API(int16_t) LIBMAIN(uint16_t, uint16_t, uint16_t, const char*) {
    const qor::FixedFloatEnv fixed_env;
    return 1;
}

QOR_API(int16_t) WEP(int16_t) {
    const qor::FixedFloatEnv fixed_env;
    qor::FreeSlots();
    return 1;
}

}  // extern "C"
