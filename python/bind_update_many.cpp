// A streaming object continued over an array of prices (update_many),
// through the many-series loop of qor/many.hpp on one series.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <variant>

#include "bindings.hpp"
#include "price_blocks.hpp"
#include "qor/many.hpp"
#include "qor/series_loop.hpp"
#include "streams.hpp"

namespace qor::python {

namespace {

// What update gives each bar of a series that was never initialised (an
// object made by __new__ alone): the not-ready value, and nothing written.
template <class Stream, class Prices>
void run_uninitialised(Stream& stream, const Prices& prices, float* out, bool raw) {
    for (std::size_t bar = 0; bar < prices.bars; ++bar) {
        const float value = stream.update_held(static_cast<float>(prices.at(bar, 0)));
        out[bar] = front::shown_value(value, stream.series.ready(), raw);
    }
}

// Continues a streaming object over an array, without the GIL and under the
// object's lock, so that calls from other threads wait for it and none of
// their bars is lost. The series runs from a copy of its state; the object
// takes the final state back, so a call that fails changes nothing.
template <class Stream, class Run>
py::array update_many(Stream& stream, py::handle prices, bool raw, const Run& run) {
    const PriceView view = price_view(prices, 1, 0);
    Result out = result_like(view, 0);
    float* const dst = out.array.mutable_data();
    {
        const py::gil_scoped_release release;
        const auto held = stream.lock.hold_without_gil();
        if (stream.initialised()) {
            auto state = stream.series.state();
            const ManyOptions options{.threads = 1, .raw = raw};
            std::visit(
                [&](const auto& b) { run(stream, b, out.block, options, std::span(&state, 1)); },
                view.block);
            stream.series = decltype(stream.series)(state);
        } else {
            std::visit([&](const auto& b) { run_uninitialised(stream, b, dst, raw); }, view.block);
        }
    }
    return std::move(out.array);
}

constexpr const char* kUpdateManyDoc = R"(update_many(prices, raw=False) -> numpy.ndarray

Continues the series over an array of prices and returns a float32 array,
as if update were called for each price: afterwards the object is exactly
where those calls would leave it. Values are shown as qor.%s shows them (NaN
where the series has no value of its own), or with raw=True exactly as
update returns them, so pieces of a series run one after another give the
whole series' values.

>>> import numpy as np, qor
>>> prices = 100 + np.cumsum(np.random.default_rng(3).normal(size=300))
>>> series = qor.%s
>>> pieces = [series.update_many(p) for p in np.split(prices, [100, 220])]
>>> bool((np.concatenate(pieces).view(np.uint32) == qor.%s.view(np.uint32)).all())
True
)";

std::string update_many_doc(const char* name, const char* make, const char* whole) {
    std::string doc = kUpdateManyDoc;
    for (const char* part : {name, make, whole}) doc.replace(doc.find("%s"), 2, part);
    return doc;
}

template <class Stream, class Run>
void bind_update_many(py::module_& m, const char* cls_name, const std::string& doc,
                      const Run& run) {
    const py::object cls = m.attr(cls_name);
    cls.attr("update_many") = py::cpp_function(
        [run](Stream& s, py::handle prices, bool raw) { return update_many(s, prices, raw, run); },
        py::name("update_many"), py::is_method(cls), py::arg("prices"), py::arg("raw") = false,
        doc.c_str());
}

}  // namespace

void bind_update_many(py::module_& m) {
    bind_update_many<VexaStream>(
        m, "Vexa", update_many_doc("vexa", "Vexa(length=10, phase=20)", "vexa(prices, 10, 20)"),
        [](const VexaStream& s, const auto& prices, Block<float> out, ManyOptions options,
           std::span<VexaState> state) {
            vexa_columns(prices, s.length, s.phase, out, options, state);
        });
    bind_update_many<RsiStream>(
        m, "Rsi", update_many_doc("rsi", "Rsi(length=9)", "rsi(prices, 9)"),
        [](const RsiStream& s, const auto& prices, Block<float> out, ManyOptions options,
           std::span<RsiState> state) { rsi_columns(prices, s.length, out, options, state); });
}

}  // namespace qor::python
