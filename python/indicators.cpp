// The two indicators: array functions that run a whole series in C++ with
// the GIL released, and streaming objects that take one bar at a time.
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "qor/parameters.hpp"
#include "qor/rsi.hpp"
#include "qor/series_loop.hpp"
#include "qor/vexa.hpp"
#include "streams.hpp"

namespace qor::python {

namespace {

// Touches no Python object, since the caller runs it with the GIL released: PerBar reads through a
// plain pointer or a stored float, and the spans are raw memory.
void run_vexa(std::span<const float> prices, const PerBar& length, const PerBar& phase,
              std::span<float> out, bool raw) {
    // Only when both parameters are single numbers can the whole series go to vexa_series. If just
    // one varies, the loop below takes both, as PerBar's operator[] gives the scalar for whatever
    // bar is asked: length [5, 6, 7] with phase 0 reads as (5, 0), (6, 0), (7, 0).
    if (!length.varies() && !phase.varies()) {
        vexa_series(prices, length.scalar(), phase.scalar(), out, raw);
        return;
    }
    // The state is local to the call, so nothing carries over from one array call to the next.
    Vexa series;
    front::run_bars(series, prices, out, 0, prices.size(), raw, length, phase);
}

// Same split as run_vexa, with length as the only parameter that can vary. It too runs without the
// GIL and must stay free of Python calls.
void run_rsi(std::span<const float> prices, const PerBar& length, std::span<float> out, bool raw) {
    if (!length.varies()) {
        rsi_series(prices, length.scalar(), out, raw);
        return;
    }
    Rsi series;
    front::run_bars(series, prices, out, 0, prices.size(), raw, length);
}

// A parameter, or each of its values per bar, within its range; ValueError
// naming it ("length 0 is out of range: 1 to 1000000", or "length[3] ...").
void check_per_bar(const PerBar& values, const char* name, Range range, std::size_t bars) {
    // A single number is checked once, whatever the bar count, so a bad length is refused for an
    // empty price array too.
    if (!values.varies()) {
        check_parameter(name, values.scalar(), range);
        return;
    }
    // Goes in bar order, so the error names the first bad position: for lengths 5, 5, 5, 0 the
    // label is "length[3]". That string is built only for a value outside the range, which keeps
    // long arrays of good values free of string work.
    for (std::size_t i = 0; i < bars; ++i) {
        if (!range.contains(values[i])) {
            check_parameter(std::string(name) + "[" + std::to_string(i) + "]", values[i], range);
        }
    }
}

// The result array, or a Series over the input's index when a Series came in.
py::object result_like(py::handle prices, const Floats& out) {
    // Needs the GIL, because it builds Python objects; call it only after the release scope has
    // ended.
    if (is_pandas_series(prices)) return as_series_like(prices, out);
    return out;
}

// Everything that can refuse the input (conversion, then the range checks) comes before the output
// is allocated and the GIL released. The parameters are converted after the prices because PerBar
// needs the bar count.
py::object vexa(py::handle prices, py::handle length, py::handle phase, bool raw) {
    const Floats in = to_floats(prices, "prices", 1);
    const auto bars = static_cast<std::size_t>(in.size());
    const PerBar lengths(length, "length", bars);
    const PerBar phases(phase, "phase", bars);
    check_per_bar(lengths, "length", kVexaLengthRange, bars);
    check_per_bar(phases, "phase", kPhaseRange, bars);
    // numpy does not zero this memory, so the loop has to write every bar of it, warm-up and
    // missing bars included.
    Floats out(in.size());
    const std::span<float> dst(out.mutable_data(), bars);
    {
        // The braces end the release before result_like, which needs the GIL again. Meanwhile the
        // locals in, lengths, phases and out own the arrays, so the raw pointers stay valid
        // through the loop.
        const py::gil_scoped_release release;
        run_vexa({in.data(), bars}, lengths, phases, dst, raw);
    }
    return result_like(prices, out);
}

// Follows the same order as vexa: convert, check, allocate, run without the GIL, then wrap the
// result.
py::object rsi(py::handle prices, py::handle length, bool raw) {
    const Floats in = to_floats(prices, "prices", 1);
    const auto bars = static_cast<std::size_t>(in.size());
    const PerBar lengths(length, "length", bars);
    // The upper limit differs from vexa's: 32768 bars here, 1000000 there, so the two ranges must
    // not be swapped.
    check_per_bar(lengths, "length", kRsiLengthRange, bars);
    Floats out(in.size());
    const std::span<float> dst(out.mutable_data(), bars);
    {
        const py::gil_scoped_release release;
        run_rsi({in.data(), bars}, lengths, dst, raw);
    }
    return result_like(prices, out);
}

// Seconds of the fastest of `repeats` runs of the C++ series loop over
// `prices`: the yardstick for qor.vexa's own overhead.
double time_vexa_loop(py::handle prices, py::handle length, py::handle phase, int repeats) {
    // Conversion happens once, ahead of the clock, so the timing covers the C++ loop alone.
    const Floats in = to_floats(prices, "prices", 1);
    const std::span<const float> src(in.data(), static_cast<std::size_t>(in.size()));
    // Uses to_float and not PerBar: the yardstick takes one length and one phase for all bars, not
    // arrays.
    const float len = to_float(length, "length");
    const float ph = to_float(phase, "phase");
    // The vector zeroes its memory on construction, so the first timed run does not pay for
    // touching new pages. All runs write into this one buffer.
    std::vector<float> out(src.size());
    // Stays released until the function returns. Being declared after the input array, it is
    // destroyed first, so the GIL is held again when that array's reference is dropped.
    const py::gil_scoped_release release;
    // Starting at infinity lets the first run set the value; runs of 1.2, 1.0 and 1.1 ms give
    // 0.001. With repeats at 0 or below no run happens and infinity is returned.
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < repeats; ++run) {
        // steady_clock never goes backwards, so a change of the system time cannot produce a
        // negative or inflated duration.
        const auto start = std::chrono::steady_clock::now();
        vexa_series(src, len, ph, out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The one price that update and peek take. Many prices get a pointer to
// the calls that take them.
template <class Stream>
float one_price(py::handle price, const char* method) {
    // Tested before the conversion so that a list gets a message pointing to the right call, for
    // example "update takes one price, not a list; ...". Text does not count as array-like, so it
    // falls through to to_float, which raises its own TypeError.
    if (is_array_like(price)) {
        throw py::type_error(std::string(method) + " takes one price, not a " +
                             Py_TYPE(price.ptr())->tp_name +
                             "; for many prices use update_many(prices), or " +
                             Stream::kSeriesCall + " for a whole series");
    }
    return to_float(price, "price");
}

// Pickles by cls.__new__ and __setstate__ under every protocol: protocols 0
// and 1 would otherwise rebuild the object through its base class, which
// pybind11 cannot allocate (the interpreter aborts).
py::tuple reduce_by_state(py::handle self) {
    // Unpickling calls copyreg.__newobj__(cls), which runs cls.__new__(cls), and then hands the
    // third item to __setstate__. Taking the type from self keeps a Python subclass intact, and
    // __getstate__ is the one py::pickle defines on the class.
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

// The saved state of a series is its arrays' bytes.
template <class State>
py::bytes state_bytes(const State& state) {
    // memcpy is only defined for such types; a state that gained a vector or a pointer-owning
    // member would stop compiling here. The bytes follow the struct's layout in memory, so
    // changing its fields changes the saved format.
    static_assert(std::is_trivially_copyable_v<State>);
    std::string bytes(sizeof state, '\0');
    std::memcpy(bytes.data(), &state, sizeof state);
    return py::bytes(bytes);
}

// The state as saved, refused with ValueError (naming the cell) when it is
// not one the library can have left: see qor::check_state.
template <class State>
State state_from_bytes(py::handle saved) {
    static_assert(std::is_trivially_copyable_v<State>);
    // Has to come first, since reinterpret_borrow below does no type check of its own.
    if (!PyBytes_Check(saved.ptr())) throw py::type_error("saved state must be bytes");
    const std::string bytes = py::reinterpret_borrow<py::bytes>(saved);
    // The copy below reads exactly sizeof(State) bytes, so a shorter string would be read past its
    // end.
    if (bytes.size() != sizeof(State)) {
        throw py::value_error("saved state has " + std::to_string(bytes.size()) + " bytes, not " +
                              std::to_string(sizeof(State)));
    }
    State state;
    // Copying into a local avoids reading the struct through a char pointer, which may not be
    // aligned for it. Only type and size are settled here; the contents pass on as they are to the
    // Vexa or Rsi built from the result.
    std::memcpy(&state, bytes.data(), sizeof state);
    return state;
}

// Call this before indexing the tuple. It returns its own argument by reference, so the result
// lives only as long as the caller's tuple.
const py::tuple& saved_tuple(const py::tuple& saved, std::size_t size) {
    if (saved.size() != size) throw py::value_error("not a saved series");
    return saved;
}

// Members both streaming classes share.
template <class Stream>
void bind_stream_common(py::class_<Stream>& cls) {
    // The price is converted before s.update is entered, so one that raises TypeError leaves the
    // series where it was.
    cls.def(
           "update",
           [](Stream& s, py::handle price) { return s.update(one_price<Stream>(price, "update")); },
           py::arg("price"),
           "update(price) -> float\n\n"
           "Takes the next bar's price (one number; NaN or pandas.NA is a missing bar) and\n"
           "returns the indicator's value for it, exactly as the export returns it, also\n"
           "during warm-up (see ready).")
        .def(
            "peek",
            [](const Stream& s, py::handle price) {
                // Works on a const Stream, so the compiler holds peek to leaving the series
                // unchanged.
                return s.peek(one_price<Stream>(price, "peek"));
            },
            py::arg("price"),
            "peek(price) -> float\n\n"
            "The value update(price) would return, leaving the series as it is.")
        .def_property_readonly(
            "ready", [](const Stream& s) { return s.ready(); },
            "Whether updates now give a value of the series' own (past its warm-up).")
        .def(
            "copy", [](const Stream& s) { return s.copy(); },
            "copy()\n\n"
            "An independent fork of the series: updating one leaves the other as it was.")
        .def("__copy__", [](const Stream& s) { return s.copy(); })
        .def("__reduce__", &reduce_by_state)
        .def(
            "__deepcopy__", [](const Stream& s, py::handle) { return s.copy(); }, py::arg("memo"));
}

// The ranges, defaults and warm-up count are typed out by hand: a change to kVexaLengthRange,
// kPhaseRange or the defaults in bind_indicators has to be repeated here.
constexpr const char* kVexaDoc = R"(vexa(prices, length=14, phase=0, raw=False)

Adaptive moving average of a whole series, computed in C++ bar by bar.

prices: any 1-D array-like of numbers (list, numpy array of any float or
    integer dtype, pandas Series). Each value is rounded to float32 once,
    to nearest.
length: the nominal smoothing length in bars, 1 to 1000000; a number, or
    one per bar.
phase: -100 to 100, how much of the price's lead over the first smoothing
    stage is added back; a number, or one per bar.
raw: False gives NaN on bars with no value of their own (the first 30
    finite prices, and prices that are not finite); True gives exactly what
    the export returned (0.0 during the first 30 bars).

Returns a float32 array of the same length, or a Series with the same index
when a pandas Series came in. A missing value of a nullable pandas column
(pandas.NA) is a missing bar, like NaN. A length or phase out of range
raises ValueError naming it (and the bar, for one per bar).

>>> import numpy as np, qor
>>> prices = 100 + np.cumsum(np.random.default_rng(7).normal(size=100))
>>> avg = qor.vexa(prices, length=10, phase=50)
>>> bool(np.isnan(avg[:30]).all()), bool(np.isfinite(avg[30:]).all())
(True, True)
)";

// In the example the prices 100 to 159 only rise, which puts the index at its upper end, 100.
constexpr const char* kRsiDoc = R"(rsi(prices, length=14, raw=False)

Smoothed relative strength index (0 to 100) of a whole series, computed in
C++ bar by bar.

prices: any 1-D array-like of numbers (list, numpy array of any float or
    integer dtype, pandas Series). Each value is rounded to float32 once,
    to nearest.
length: the smoothing length in bars, 1 to 32768; a number, or one per bar
    (a series takes it when it starts or restarts).
raw: False gives NaN on bars with no value of their own (start and warm-up
    bars, prices that are not finite); True gives exactly what the export
    returned (50.0 during start and warm-up).

Returns a float32 array of the same length, or a Series with the same index
when a pandas Series came in. A missing value of a nullable pandas column
(pandas.NA) is a missing bar, like NaN. A length out of range raises
ValueError naming it (and the bar, for one per bar).

>>> import qor
>>> index = qor.rsi([float(p) for p in range(100, 160)], length=5)
>>> float(index[-1])
100.0
)";

// The example feeds 40 prices, past the 30 warm-up bars, so ready is True, while values[0] is
// still the warm-up value 0.0.
constexpr const char* kVexaClassDoc = R"(Vexa(length=14, phase=0)

Adaptive moving average, one bar at a time; length 1 to 1000000, phase -100
to 100 (ValueError otherwise). The series' state is plain data: copy() forks
it, and pickling saves and restores it exactly under every protocol. A saved
state is checked before use: one the library cannot have left (a count or a
position out of range, no marker) raises ValueError naming the cell. (Pickle
itself runs what its data says: unpickle only what you trust.) A series
updated bar by bar gives exactly qor.vexa(prices, length, phase, raw=True).

>>> import qor
>>> avg = qor.Vexa(length=10, phase=0)
>>> values = [avg.update(100.0 + i % 7) for i in range(40)]
>>> avg.ready, values[0]
(True, 0.0)
)";

constexpr const char* kRsiClassDoc = R"(Rsi(length=14)

Smoothed relative strength index, one bar at a time; length 1 to 32768
(ValueError otherwise). The series' state is plain data: copy() forks it,
and pickling saves and restores it exactly under every protocol. A saved
state is checked before use: one the library cannot have left (a period or
a bar count out of range, no marker) raises ValueError naming the cell.
(Pickle itself runs what its data says: unpickle only what you trust.) A
series updated bar by bar gives exactly qor.rsi(prices, length, raw=True).

>>> import qor
>>> index = qor.Rsi(length=5)
>>> values = [index.update(100.0 + i) for i in range(20)]
>>> index.ready, values[-1]
(True, 100.0)
)";

}  // namespace

void bind_indicators(py::module_& m) {
    // Defaults are stored as Python ints and go through the same conversion and range check as a
    // caller's own values.
    m.def("vexa", &vexa, py::arg("prices"), py::arg("length") = 14, py::arg("phase") = 0,
          py::arg("raw") = false, kVexaDoc);
    m.def("rsi", &rsi, py::arg("prices"), py::arg("length") = 14, py::arg("raw") = false, kRsiDoc);
    m.def("_time_vexa_loop", &time_vexa_loop, py::arg("prices"), py::arg("length") = 14,
          py::arg("phase") = 0, py::arg("repeats") = 5,
          "_time_vexa_loop(prices, length=14, phase=0, repeats=5) -> float\n\n"
          "Seconds of the fastest of `repeats` runs of the C++ loop over `prices`\n"
          "(for python/bench/bench_vexa.py).");

    py::class_<VexaStream> vexa_class(m, "Vexa", kVexaClassDoc);
    vexa_class.def(py::init<py::handle, py::handle>(), py::arg("length") = 14, py::arg("phase") = 0)
        .def_property_readonly(
            "length", [](const VexaStream& s) { return s.length; },
            "The length every bar is given, as float32.")
        .def_property_readonly(
            "phase", [](const VexaStream& s) { return s.phase; },
            "The phase every bar is given, as float32.")
        .def("__repr__",
             [](const VexaStream& s) {
                 // The float32 is widened to a Python float, so the text shows the value really
                 // held: a phase given as 0.1 prints as 0.10000000149011612, and a length of 14 as
                 // 14.0.
                 return "qor.Vexa(length=" + std::string(py::repr(py::float_(s.length))) +
                        ", phase=" + std::string(py::repr(py::float_(s.phase))) + ")";
             })
        .def(py::pickle(
            [](const VexaStream& s) {
                // The order (length, phase, bytes) is the saved format and must match the indices
                // used when restoring. A float32 passes through a Python float and back without
                // change.
                return py::make_tuple(s.length, s.phase, state_bytes(s.state()));
            },
            [](const py::tuple& saved) {
                const py::tuple& t = saved_tuple(saved, 3);
                // The saved length and phase go in as Python objects, as they do in the ordinary
                // constructor, along with a Vexa rebuilt from the bytes.
                return VexaStream(t[0], t[1], Vexa(state_from_bytes<VexaState>(t[2])));
            }));
    // Adds the __reduce__ that looks up, by name, the __getstate__ defined just above; a streaming
    // class without py::pickle would fail when pickled.
    bind_stream_common(vexa_class);

    py::class_<RsiStream> rsi_class(m, "Rsi", kRsiClassDoc);
    rsi_class.def(py::init<py::handle>(), py::arg("length") = 14)
        .def_property_readonly(
            "length", [](const RsiStream& s) { return s.length; },
            "The length every bar is given, as float32.")
        .def("__repr__",
             [](const RsiStream& s) {
                 return "qor.Rsi(length=" + std::string(py::repr(py::float_(s.length))) + ")";
             })
        .def(py::pickle(
            [](const RsiStream& s) { return py::make_tuple(s.length, state_bytes(s.state())); },
            [](const py::tuple& saved) {
                // Two items here against three for Vexa, so a tuple saved by the other class is
                // refused by its size before any item is read.
                const py::tuple& t = saved_tuple(saved, 2);
                return RsiStream(t[0], Rsi(state_from_bytes<RsiState>(t[1])));
            }));
    bind_stream_common(rsi_class);
}

}  // namespace qor::python
