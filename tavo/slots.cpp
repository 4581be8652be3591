// The slot tables, block handling, release at unload and the shape query.
#include "tavo/slots.hpp"

#include "ground/float_env.hpp"
#include "tavo/platform.hpp"

namespace qor {

Slot slots[QOR_SLOT_COUNT];

double* acquire_block(std::int32_t count) {
    using namespace platform;
    const std::uint32_t bytes = static_cast<std::uint32_t>(count) * std::uint32_t{sizeof(double)};
    HGLOBAL handle = GlobalAlloc(GHND, bytes);
    if (handle == nullptr) return nullptr;
    void* block = GlobalLock(handle);
    if (block == nullptr) GlobalFree(handle);
    return static_cast<double*>(block);
}

void release_block(double*& entry) {
    using namespace platform;
    if (entry == nullptr) return;
    GlobalUnlock(GlobalHandle(entry));
    GlobalFree(GlobalHandle(entry));
    entry = nullptr;
}

void FreeSlots() {
    for (Slot& s : slots) {
        release_block(s.coffs);
        release_block(s.Data);
        s.reset_outputs();
    }
}

}  // namespace qor

extern "C" {

// A slot without a coefficient block answers 0 x 0, whatever dimensions it
// last held, since it has no inputs or outputs to offer.
QOR_API(int16_t) TAVO_SHAPE(int16_t slot, int16_t* rows, int16_t* cols) {
    const qor::FixedFloatEnv fixed_env;
    const int i = qor::slot_index(slot);
    if (i < 0 || rows == nullptr || cols == nullptr) return 0;
    const qor::Slot& s = qor::slots[i];
    const bool loaded = s.coffs != nullptr;
    *rows = loaded ? s.aDimes.iRows : int16_t{0};
    *cols = loaded ? s.aDimes.iCols : int16_t{0};
    return 1;
}

}  // extern "C"
