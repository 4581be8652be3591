// Fuzzes the indicators' updates over their state, price, length and phase.
//
// Input: one byte of choices, then records of 12 bytes, each a bar's price,
// length and phase as raw floats (any bits: NaN, infinities, subnormals, the
// float limits). Bit 0 of the choices picks the index, else the average.
// Bit 1 damages the state after the first bars: the next record names a
// cell and the value its first four bytes get. Bit 2 runs nine series
// through the many-series entry (series i takes the records from the i-th
// on), in blocks of 1 + (choices >> 3) bars, beside the same series through
// the one-series export, and damages series 0 only, after the average's
// lanes have begun: values and every state byte must be the export's.
//
// From a series that only the exports have written, every update must leave
// every float cell finite (the average's window positions outside its
// filled region hold their infinite sentinels) and every integer cell where
// qor::check_state accepts it. On a damaged state, an update that answers not
// ready must leave every byte as it was; whatever the cells hold, no update may
// read or write outside the arrays (AddressSanitizer) or be undefined
// (UndefinedBehaviorSanitizer).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "qor/layout.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "qor_aux.h"

namespace {

constexpr std::size_t kRecord = 12;
constexpr std::uint8_t kIndex = 0x01;
constexpr std::uint8_t kDamage = 0x02;
constexpr std::uint8_t kMany = 0x04;
constexpr std::size_t kBarsBeforeDamage = 40;       // the average's filter is then growing
constexpr std::size_t kBarsBeforeLaneDamage = 150;  // the average's lanes have begun
constexpr std::size_t kSeries = 9;                  // a vector of 8 lanes and one more

void require(bool ok) {
    if (!ok) __builtin_trap();
}

struct Bar {
    float price, length, phase;
};

Bar bar_at(const std::uint8_t* record) {
    Bar b;
    std::memcpy(&b.price, record, 4);
    std::memcpy(&b.length, record + 4, 4);
    std::memcpy(&b.phase, record + 8, 4);
    return b;
}

float float_cell(const Cell* cells, int k) {
    float x;
    std::memcpy(&x, cells[k].bytes, sizeof x);
    return x;
}

bool is_in(int k, std::initializer_list<int> cells) {
    for (int c : cells) {
        if (c == k) return true;
    }
    return false;
}

// Every cell of an array but the integer ones is finite.
void require_finite(std::span<const Cell> cells, std::initializer_list<int> ints) {
    for (int k = 0; k < static_cast<int>(cells.size()); ++k) {
        if (!is_in(k, ints)) require(std::isfinite(float_cell(cells.data(), k)));
    }
}

template <class State>
bool accepted(const State& state) {
    try {
        qor::check_state(state);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// A state the exports wrote: finite floats, integers as check_state has them.
void require_sound(const qor::RsiState& s) {
    using namespace qor::layout::rsi;
    require_finite(s.cells, {lPeriod, lBarCount, lMarker});
    require(accepted(s));
}

void require_sound(const qor::VexaState& s) {
    using namespace qor::layout;
    require(accepted(s));
    require_finite(s.filter, {filter::lFillHi, filter::lFillLo, filter::lBandHi, filter::lBandLo,
                              filter::lAvgPos, filter::lRawPos, filter::lOutPos, filter::lInPos,
                              filter::lStep, filter::lCount});
    require_finite(s.main, {vexa::lMarker, vexa::lReplayDepth, vexa::lLookbackLo, vexa::lLookbackHi,
                            vexa::lBarsStored, vexa::lSamplesSeen, vexa::lFirstPending});
    require_finite(s.avg_ring, {});
    require_finite(s.raw_ring, {});
    require_finite(s.price_hist, {});
    // The window: the filled region finite, below it -inf, above it +inf.
    const std::int32_t lo = qor::front::int_cell(s.filter.data(), filter::lFillLo);
    const std::int32_t hi = qor::front::int_cell(s.filter.data(), filter::lFillHi);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (int k = 1; k <= filter::kWindowSize; ++k) {
        const float x = float_cell(s.sort_window.data(), k);
        require(k < lo ? x == -kInf : k > hi ? x == kInf : std::isfinite(x));
    }
}

float update(qor::RsiState& s, const Bar& b) {
    return RSI_UPDATE2(b.price, b.length, s.cells.data());
}

float update(qor::VexaState& s, const Bar& b) {
    return VEXA_UPDATE2(b.price, b.length, b.phase, s.filter.data(), s.main.data(),
                        s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                        s.price_hist.data());
}

// What a sound series may answer: not finite only for a price that is not.
void require_value(const qor::RsiState&, const Bar& b, float value) {
    if (std::isfinite(b.price)) {
        require(value >= 0.0f && value <= 100.0f);
    } else {
        require(std::isnan(value));
    }
}

void require_value(const qor::VexaState&, const Bar& b, float value) {
    require(std::isfinite(b.price) ? std::isfinite(value) : std::isnan(value));
}

void init(qor::RsiState& s) { RSI_INIT2(s.cells.data()); }
void init(qor::VexaState& s) { VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data()); }

// The state's arrays, in the order of their cells for damage().
std::array<std::span<Cell>, 1> arrays(qor::RsiState& s) { return {s.cells}; }
std::array<std::span<Cell>, 6> arrays(qor::VexaState& s) {
    return {s.filter, s.main, s.sort_window, s.avg_ring, s.raw_ring, s.price_hist};
}

// Sets the first four bytes of the cell that `selector` names, counting
// through all the state's cells, to `bits`.
template <class State>
void damage(State& s, std::uint32_t selector, std::uint32_t bits) {
    std::size_t cells = 0;
    for (std::span<Cell> a : arrays(s)) cells += a.size();
    std::size_t k = selector % cells;
    for (std::span<Cell> a : arrays(s)) {
        if (k < a.size()) {
            std::memcpy(a[k].bytes, &bits, sizeof bits);
            return;
        }
        k -= a.size();
    }
}

// A damaged index that answers not ready has written nothing. (An average
// of -1.0 is a value like any other, so the average is not held to it.)
void require_not_ready_wrote_nothing(const qor::RsiState& after, const qor::RsiState& before,
                                     float value) {
    if (value == QOR_NOT_READY) require(std::memcmp(&after, &before, sizeof after) == 0);
}
void require_not_ready_wrote_nothing(const qor::VexaState&, const qor::VexaState&, float) {}

template <class State>
void run(const std::uint8_t* data, std::size_t size, bool damaged_later) {
    State s;
    init(s);
    bool sound = true;
    for (std::size_t i = 0; (i + 1) * kRecord <= size; ++i) {
        const std::uint8_t* record = data + i * kRecord;
        if (damaged_later && i == kBarsBeforeDamage) {
            std::uint32_t selector, bits;
            std::memcpy(&selector, record, 4);
            std::memcpy(&bits, record + 4, 4);
            damage(s, selector, bits);
            sound = false;
            continue;
        }
        const Bar b = bar_at(record);
        const State before = s;
        const float value = update(s, b);
        if (sound) {
            require_value(s, b, value);
            require_sound(s);
        } else {
            require_not_ready_wrote_nothing(s, before, value);
        }
    }
}

// The many-series entry over a block: prices, lengths and phases are
// bars x series, bar-major.
void update_many(std::span<qor::RsiState> s, int bars, const float* prices, const float* lengths,
                 const float*, float* values) {
    std::array<Cell*, kSeries> states;
    for (std::size_t i = 0; i < s.size(); ++i) states[i] = s[i].cells.data();
    RSI_UPDATE_MANY(static_cast<std::int32_t>(s.size()), bars, prices, lengths, values, nullptr,
                    states.data());
}

void update_many(std::span<qor::VexaState> s, int bars, const float* prices, const float* lengths,
                 const float* phases, float* values) {
    std::array<Cell*, 6 * kSeries> a;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::array<std::span<Cell>, 6> series = arrays(s[i]);
        for (std::size_t k = 0; k < 6; ++k) a[6 * i + k] = series[k].data();
    }
    VEXA_UPDATE_MANY(static_cast<std::int32_t>(s.size()), bars, prices, lengths, phases, values,
                     nullptr, a.data());
}

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

template <class State>
void run_many(const std::uint8_t* data, std::size_t size, bool damaged_later, std::size_t block) {
    const std::size_t records = size / kRecord;
    if (records == 0) return;
    std::array<State, kSeries> alone, lanes;
    for (State& s : alone) init(s);
    for (State& s : lanes) init(s);
    // Series i's bar t is record (t + i) mod records; the damage record is
    // read as a damage only by the bar that reaches it first.
    std::vector<float> prices, lengths, phases, values(kSeries * block), expected(kSeries * block);
    for (std::size_t t = 0; t < records;) {
        if (damaged_later && t == kBarsBeforeLaneDamage) {
            std::uint32_t selector, bits;
            std::memcpy(&selector, data + t * kRecord, 4);
            std::memcpy(&bits, data + t * kRecord + 4, 4);
            damage(alone[0], selector, bits);
            damage(lanes[0], selector, bits);
            ++t;
            continue;
        }
        const std::size_t end = std::min(
            {t + block, records,
             damaged_later && t < kBarsBeforeLaneDamage ? kBarsBeforeLaneDamage : records});
        const std::size_t bars = end - t;
        prices.resize(bars * kSeries);
        lengths.resize(bars * kSeries);
        phases.resize(bars * kSeries);
        for (std::size_t b = 0; b < bars; ++b) {
            for (std::size_t i = 0; i < kSeries; ++i) {
                const Bar bar = bar_at(data + ((t + b + i) % records) * kRecord);
                const std::size_t k = b * kSeries + i;
                prices[k] = bar.price;
                lengths[k] = bar.length;
                phases[k] = bar.phase;
                expected[k] = update(alone[i], bar);
            }
        }
        update_many(lanes, static_cast<int>(bars), prices.data(), lengths.data(), phases.data(),
                    values.data());
        require(same_bits(values.data(), expected.data(), bars * kSeries * sizeof(float)));
        for (std::size_t i = 0; i < kSeries; ++i) {
            for (std::size_t a = 0; a < arrays(alone[i]).size(); ++a) {
                const std::span<Cell> x = arrays(alone[i])[a], y = arrays(lanes[i])[a];
                require(same_bits(x.data(), y.data(), x.size_bytes()));
            }
        }
        t = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choices = data[0];
    const bool damaged = (choices & kDamage) != 0;
    if (choices & kMany) {
        const std::size_t block = 1 + (choices >> 3);
        if (choices & kIndex) {
            run_many<qor::RsiState>(data + 1, size - 1, damaged, block);
        } else {
            run_many<qor::VexaState>(data + 1, size - 1, damaged, block);
        }
    } else if (choices & kIndex) {
        run<qor::RsiState>(data + 1, size - 1, damaged);
    } else {
        run<qor::VexaState>(data + 1, size - 1, damaged);
    }
    return 0;
}
