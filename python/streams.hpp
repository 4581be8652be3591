// The streaming objects qor.Vexa and qor.Rsi: a series with its parameters,
// which the indicators' bindings and update_many (bind_update_many.cpp) share.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <tuple>

#include "bindings.hpp"
#include "convert.hpp"
#include "qor/layout.hpp"
#include "qor/parameters.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

namespace qor::python {

// Serialises the calls on one streaming object: update_many runs the series
// without the GIL, and two threads running one series at once would each
// lose the other's bars. A copy gets a lock of its own.
class StreamLock {
  public:
    StreamLock() = default;
    StreamLock(const StreamLock&) noexcept {}
    StreamLock& operator=(const StreamLock&) noexcept { return *this; }

    // For a caller that holds the GIL. It waits without it: the holder may
    // need the GIL to finish.
    std::unique_lock<std::mutex> hold() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            const py::gil_scoped_release release;
            lock.lock();
        }
        return lock;
    }

    // For a caller that has released the GIL; it must not take the GIL back
    // while it holds the lock.
    std::unique_lock<std::mutex> hold_without_gil() { return std::unique_lock(mutex_); }

  private:
    std::mutex mutex_;
};

// A series with its parameters: the streaming face of one indicator. Every
// member that reads or writes the series holds the object's lock. Self gives
// params(), the parameters every bar is given in the order the series'
// update takes them.
template <class Self, class Series, class State>
struct Stream : ZeroFilled {
    Series series;
    mutable StreamLock lock;

    explicit Stream(const Series& s) : series(s) {}

    bool ready() const {
        const auto held = lock.hold();
        return series.ready();
    }
    State state() const {
        const auto held = lock.hold();
        return series.state();
    }
    float update(float price) {
        const auto held = lock.hold();
        return update_held(price);
    }
    // update for a caller that holds the lock.
    float update_held(float price) {
        return std::apply([&](auto... p) { return series.update(price, p...); }, self().params());
    }
    float peek(float price) const {
        const auto held = lock.hold();
        return std::apply([&](auto... p) { return series.peek(price, p...); }, self().params());
    }
    Self copy() const {
        const auto held = lock.hold();
        return self();
    }

  private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

struct VexaStream : Stream<VexaStream, Vexa, VexaState> {
    static constexpr const char* kSeriesCall = "qor.vexa(prices, length, phase)";

    float length;
    float phase;

    VexaStream(py::handle length_value, py::handle phase_value, const Vexa& s = {})
        : Stream(s),
          length(checked(length_value, "length", kVexaLengthRange)),
          phase(checked(phase_value, "phase", kPhaseRange)) {}

    std::tuple<float, float> params() const noexcept { return {length, phase}; }
    // Whether the series was ever initialised: an object made by __new__
    // alone (zero bytes) was not, and every update answers it not-ready.
    bool initialised() const noexcept {
        return front::int_cell(series.state().main.data(), layout::vexa::lMarker) ==
               layout::vexa::kMarker;
    }
};

struct RsiStream : Stream<RsiStream, Rsi, RsiState> {
    static constexpr const char* kSeriesCall = "qor.rsi(prices, length)";

    float length;

    explicit RsiStream(py::handle length_value, const Rsi& s = {})
        : Stream(s), length(checked(length_value, "length", kRsiLengthRange)) {}

    std::tuple<float> params() const noexcept { return {length}; }
    bool initialised() const noexcept {
        return front::int_cell(series.state().cells.data(), layout::rsi::lMarker) ==
               layout::rsi::kMarker;
    }
};

}  // namespace qor::python
