// Many series from numpy: the columns of a 2-D array, the groups of a long
// array with a group code per row, and a streaming object continued over an
// array. All run on qor/many.hpp with the GIL released; the Python layer
// (qor/_many.py) turns frames, keys and axes into these calls.
#include "qor/many.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "qor/parameters.hpp"
#include "streams.hpp"

namespace qor::python {

namespace {

using Doubles = py::array_t<double>;
using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Groups from 1-D integer codes: pandas' category codes (int8 to int32) and
// factorize's (intp) are read as they are, anything else cast to int64.
template <class Code>
std::optional<Groups> groups_of(const py::array& codes, std::size_t count, unsigned threads) {
    using Exact = py::array_t<Code, py::array::c_style>;
    if (!py::isinstance<Exact>(codes) || codes.ndim() != 1) return std::nullopt;
    const std::span<const Code> span(static_cast<const Code*>(codes.data()),
                                     static_cast<std::size_t>(codes.size()));
    const py::gil_scoped_release release;
    return Groups::from_codes(span, count, threads);
}

Groups groups_from(py::handle codes, std::size_t count, unsigned threads) {
    if (py::isinstance<py::array>(codes)) {
        const auto a = py::reinterpret_borrow<py::array>(codes);
        if (auto g = groups_of<std::int64_t>(a, count, threads)) return std::move(*g);
        if (auto g = groups_of<std::int32_t>(a, count, threads)) return std::move(*g);
        if (auto g = groups_of<std::int16_t>(a, count, threads)) return std::move(*g);
        if (auto g = groups_of<std::int8_t>(a, count, threads)) return std::move(*g);
    }
    const Codes cast = Codes::ensure(codes);
    if (!cast || cast.ndim() != 1) throw py::type_error("by: group codes must be 1-D integers");
    return *groups_of<std::int64_t>(cast, count, threads);
}

// A 1-D or 2-D price array seen as bars x series, read in place when it is
// float32 or float64 in native order (any strides), else cast to float32.
struct PriceView {
    py::object keep;  // the array the block reads
    std::variant<Block<const float>, Block<const double>> block;
    std::vector<py::ssize_t> shape;

    std::size_t bars() const {
        return std::visit([](const auto& b) { return b.bars; }, block);
    }
    std::size_t series() const {
        return std::visit([](const auto& b) { return b.series; }, block);
    }
};

template <class T>
std::optional<Block<const T>> in_place(const py::array& a, int axis) {
    if (!py::isinstance<py::array_t<T>>(a)) return std::nullopt;
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) % item != 0) return std::nullopt;
    }
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) != 0) return std::nullopt;
    const auto* data = static_cast<const T*>(a.data());
    if (a.ndim() == 1) {
        return Block<const T>{data, static_cast<std::size_t>(a.shape(0)), 1, a.strides(0) / item,
                              0};
    }
    const int bar_dim = axis, series_dim = 1 - axis;
    return Block<const T>{data, static_cast<std::size_t>(a.shape(bar_dim)),
                          static_cast<std::size_t>(a.shape(series_dim)), a.strides(bar_dim) / item,
                          a.strides(series_dim) / item};
}

PriceView price_view(py::handle prices, int ndim, int axis) {
    PriceView view;
    if (py::isinstance<py::array>(prices) && !is_masked_array(prices)) {
        const auto a = py::reinterpret_borrow<py::array>(prices);
        if (a.ndim() == ndim) {
            if (auto b = in_place<double>(a, axis))
                view.block = *b, view.keep = a;
            else if (auto f = in_place<float>(a, axis))
                view.block = *f, view.keep = a;
        }
    }
    if (!view.keep) {
        const Floats cast = to_floats(prices, "prices", ndim);
        view.block = *in_place<float>(cast, axis);
        view.keep = cast;
    }
    const auto a = py::reinterpret_borrow<py::array>(view.keep);
    view.shape.assign(a.shape(), a.shape() + ndim);
    return view;
}

std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += (d ? ", " : "") + std::to_string(shape[d]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

void check_values(const char* name, const float* values, std::size_t n, Range range) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!range.contains(values[i])) {
            check_parameter(std::string(name) + "[" + std::to_string(i) + "]", values[i], range);
        }
    }
}

// A parameter as the call gives it, with the array its values live in.
struct Param {
    Floats keep;
    SeriesParam param = 0.0f;
};

int ndim_of(py::handle value) {
    // Kept for the life of the process: a static py::object would be released
    // by the C++ exit handlers after the interpreter has gone (numpy 2's
    // function objects crash then).
    static const py::handle ndim =
        py::object(py::module_::import("numpy").attr("ndim")).release();
    return ndim(value).cast<int>();
}

// For columns: one number, one per series (1-D) or one per bar (the prices'
// shape).
Param column_param(py::handle value, const char* name, Range range, const PriceView& prices,
                   int axis) {
    Param p;
    const int ndim = ndim_of(value);
    if (ndim == 0) {
        const float v = to_float(value, name);
        check_parameter(name, v, range);
        p.param = v;
        return p;
    }
    if (ndim > 2) {
        throw py::value_error(std::string(name) + " must be a number, 1-D (one per series) or " +
                              "2-D (one per bar), not " + std::to_string(ndim) + "-D");
    }
    p.keep = to_floats(value, name, ndim);
    const auto size = static_cast<std::size_t>(p.keep.size());
    check_values(name, p.keep.data(), size, range);
    if (ndim == 1) {
        if (size != prices.series()) {
            throw py::value_error(std::string(name) + " has " + std::to_string(size) +
                                  " values for " + std::to_string(prices.series()) + " series");
        }
        p.param = SeriesParam::per_series({p.keep.data(), size});
        return p;
    }
    const std::vector<py::ssize_t> shape(p.keep.shape(), p.keep.shape() + 2);
    if (shape != prices.shape) {
        throw py::value_error(std::string(name) + " has shape " + shape_text(shape) +
                              " for prices of shape " + shape_text(prices.shape));
    }
    p.param = SeriesParam::per_bar(*in_place<float>(p.keep, axis));
    return p;
}

// For groups: one number, or one per row.
Param row_param(py::handle value, const char* name, Range range, std::size_t rows) {
    Param p;
    const PerBar values(value, name, rows);
    if (!values.varies()) {
        check_parameter(name, values.scalar(), range);
        p.param = values.scalar();
        return p;
    }
    p.keep = to_floats(value, name, 1);
    check_values(name, p.keep.data(), rows, range);
    p.param = SeriesParam::per_row({p.keep.data(), rows});
    return p;
}

unsigned thread_arg(int threads) {
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, not " + std::to_string(threads));
    }
    return static_cast<unsigned>(threads);
}

// The results, shaped like the prices: a C-contiguous float32 array whose
// block has the prices' axis.
struct Result {
    Floats array;
    Block<float> block;
};

Result result_like(const PriceView& prices, int axis) {
    Result r{Floats(prices.shape), {}};
    float* data = r.array.mutable_data();
    if (prices.shape.size() == 1) {
        r.block = column_major(data, prices.bars(), 1);
    } else if (axis == 0) {
        r.block = row_major(data, prices.bars(), prices.series());
    } else {
        r.block = column_major(data, prices.bars(), prices.series());
    }
    return r;
}

int axis_arg(int axis) {
    if (axis != 0 && axis != 1) {
        throw py::value_error("axis must be 0 (series in columns) or 1 (series in rows), not " +
                              std::to_string(axis));
    }
    return axis;
}

py::array vexa_columns_py(py::handle prices, py::handle length, py::handle phase, bool raw,
                          int threads, int axis) {
    axis = axis_arg(axis);
    const PriceView view = price_view(prices, 2, axis);
    const Param lengths = column_param(length, "length", kVexaLengthRange, view, axis);
    const Param phases = column_param(phase, "phase", kPhaseRange, view, axis);
    Result out = result_like(view, axis);
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    const py::gil_scoped_release release;
    std::visit(
        [&](const auto& b) { vexa_columns(b, lengths.param, phases.param, out.block, options); },
        view.block);
    return std::move(out.array);
}

py::array rsi_columns_py(py::handle prices, py::handle length, bool raw, int threads, int axis) {
    axis = axis_arg(axis);
    const PriceView view = price_view(prices, 2, axis);
    const Param lengths = column_param(length, "length", kRsiLengthRange, view, axis);
    Result out = result_like(view, axis);
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    const py::gil_scoped_release release;
    std::visit([&](const auto& b) { rsi_columns(b, lengths.param, out.block, options); },
               view.block);
    return std::move(out.array);
}

// The results' array: a new one, or `out` (float32, one value per row,
// contiguous), which a caller gives to have them in place, e.g. as a row of
// a frame's block.
Floats results(py::handle out, std::size_t rows) {
    if (out.is_none()) return Floats(static_cast<py::ssize_t>(rows));
    using Exact = py::array_t<float, py::array::c_style>;
    if (!py::isinstance<Exact>(out) || py::reinterpret_borrow<py::array>(out).ndim() != 1 ||
        static_cast<std::size_t>(py::len(out)) != rows ||
        !py::reinterpret_borrow<py::array>(out).writeable()) {
        throw py::value_error("out must be a writable contiguous float32 array of " +
                              std::to_string(rows) + " values");
    }
    return py::reinterpret_borrow<Floats>(out);
}

// Contiguous prices of a long array, in place when float32 or float64.
template <class Run>
py::array run_groups(py::handle prices, py::handle codes, py::ssize_t count, unsigned threads,
                     py::handle into, const Run& run) {
    const PriceView view = price_view(prices, 1, 0);
    if (count < 0) throw py::value_error("by: group count below 0");
    const Groups groups = groups_from(codes, static_cast<std::size_t>(count), threads);
    if (groups.rows() != view.bars()) {
        throw py::value_error("by has " + std::to_string(groups.rows()) + " keys for " +
                              std::to_string(view.bars()) + " rows");
    }
    Floats out = results(into, view.bars());
    const py::gil_scoped_release release;
    const std::span<float> dst(out.mutable_data(), view.bars());
    std::visit(
        [&](const auto& b) {
            using P = std::remove_const_t<std::remove_reference_t<decltype(*b.data)>>;
            std::vector<P> packed;
            std::span<const P> src(b.data, b.bars);
            if (b.bar_stride != 1) {  // a strided column: packed once
                packed.resize(b.bars);
                for (std::size_t r = 0; r < b.bars; ++r) packed[r] = b.at(r, 0);
                src = packed;
            }
            run(src, groups, dst);
        },
        view.block);
    return out;
}

py::array vexa_groups_py(py::handle prices, py::handle codes, py::ssize_t count, py::handle length,
                         py::handle phase, bool raw, int threads, py::handle out) {
    const auto rows = static_cast<std::size_t>(ndim_of(prices) == 1 ? py::len(prices) : 0);
    const Param lengths = row_param(length, "length", kVexaLengthRange, rows);
    const Param phases = row_param(phase, "phase", kPhaseRange, rows);
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    return run_groups(prices, codes, count, options.threads, out,
                      [&](auto src, const Groups& g, std::span<float> dst) {
                          vexa_groups(src, g, lengths.param, phases.param, dst, options);
                      });
}

py::array rsi_groups_py(py::handle prices, py::handle codes, py::ssize_t count, py::handle length,
                        bool raw, int threads, py::handle out) {
    const auto rows = static_cast<std::size_t>(ndim_of(prices) == 1 ? py::len(prices) : 0);
    const Param lengths = row_param(length, "length", kRsiLengthRange, rows);
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    return run_groups(prices, codes, count, options.threads, out,
                      [&](auto src, const Groups& g, std::span<float> dst) {
                          rsi_groups(src, g, lengths.param, dst, options);
                      });
}

// Seconds of the fastest of `repeats` runs of the many-series loop over the
// columns of a 2-D array as they lie (no conversion, results into a buffer
// made once): the yardstick for the Python layer's overhead.
double time_columns(const std::string& kind, py::handle prices, py::handle length, int threads,
                    int repeats) {
    const PriceView view = price_view(prices, 2, 0);
    const float len = to_float(length, "length");
    std::vector<float> buffer(view.bars() * view.series());
    const Block<float> out = column_major(buffer.data(), view.bars(), view.series());
    const ManyOptions options{.threads = thread_arg(threads)};
    const py::gil_scoped_release release;
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < repeats; ++run) {
        const auto start = std::chrono::steady_clock::now();
        std::visit(
            [&](const auto& b) {
                if (kind == "vexa") {
                    vexa_columns(b, len, 0.0f, out, options);
                } else {
                    rsi_columns(b, len, out, options);
                }
            },
            view.block);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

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

// For the tests: `units` units on the many-series pool, unit `failing`
// throwing as a failure inside one series' run would ("memory":
// std::bad_alloc, else std::runtime_error).
void fail_in_unit(std::size_t units, unsigned threads, std::size_t failing,
                  const std::string& kind) {
    const py::gil_scoped_release release;
    pool_detail::run_units(units, pool_detail::thread_count(threads, units), [&](std::size_t u) {
        if (u != failing) return;
        if (kind == "memory") throw std::bad_alloc();
        throw std::runtime_error("unit " + std::to_string(u) + " failed");
    });
}

}  // namespace

void bind_many(py::module_& m) {
    m.def("_time_columns", &time_columns, py::arg("kind"), py::arg("prices"), py::arg("length"),
          py::arg("threads"), py::arg("repeats"),
          "_time_columns(kind, prices, length, threads, repeats) -> float\n\n"
          "Seconds of the fastest run of the many-series loop over the columns of\n"
          "a 2-D array (for python/bench/bench_many.py).");
    m.def("_fail_in_unit", &fail_in_unit, py::arg("units"), py::arg("threads"), py::arg("failing"),
          py::arg("kind"),
          "_fail_in_unit(units, threads, failing, kind) -> None\n\n"
          "Runs empty units on the many-series threads, unit `failing` raising\n"
          "MemoryError (kind \"memory\") or RuntimeError (for the tests).");
    m.def(
        "_floats",
        [](py::handle values, const std::string& name, int ndim) {
            return to_floats(values, name.c_str(), ndim);
        },
        py::arg("values"), py::arg("name"), py::arg("ndim") = 1,
        "values as float32 with `ndim` dimensions, each rounded once (NaN where masked);\n"
        "errors name `name`.");
    m.def("_vexa_columns", &vexa_columns_py, py::arg("prices"), py::arg("length"), py::arg("phase"),
          py::arg("raw"), py::arg("threads"), py::arg("axis"),
          "The average of every column (axis=0) or row (axis=1) of a 2-D array.");
    m.def("_rsi_columns", &rsi_columns_py, py::arg("prices"), py::arg("length"), py::arg("raw"),
          py::arg("threads"), py::arg("axis"),
          "The index of every column (axis=0) or row (axis=1) of a 2-D array.");
    m.def("_vexa_groups", &vexa_groups_py, py::arg("prices"), py::arg("codes"), py::arg("count"),
          py::arg("length"), py::arg("phase"), py::arg("raw"), py::arg("threads"),
          py::arg("out") = py::none(),
          "The average of each group of rows (codes 0 to count - 1; below 0: none),\n"
          "into `out` when given.");
    m.def("_rsi_groups", &rsi_groups_py, py::arg("prices"), py::arg("codes"), py::arg("count"),
          py::arg("length"), py::arg("raw"), py::arg("threads"), py::arg("out") = py::none(),
          "The index of each group of rows (codes 0 to count - 1; below 0: none),\n"
          "into `out` when given.");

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
