// What the load and unload entries need from the subsystems.
#pragma once

namespace qor {

// Releases both blocks of every projector slot (defined by the projector).
void FreeSlots();

}  // namespace qor
