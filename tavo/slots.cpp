// Coefficient slots of the projector.
#include "module/module.hpp"

namespace qor {

// No slot can be loaded yet, so there is nothing to release.
void FreeSlots() {}

}  // namespace qor
