// Many series from numpy: the columns of a 2-D array, and the groups of a
// long array with a group code per row. All run on qor/many.hpp with the GIL
// released; the Python layer (qor/_many.py) turns frames, keys and axes into
// these calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "price_blocks.hpp"
#include "qor/many.hpp"
#include "qor/parameters.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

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

std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += (d ? ", " : "") + std::to_string(shape[d]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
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
    static const py::handle ndim = py::object(py::module_::import("numpy").attr("ndim")).release();
    return ndim(value).cast<int>();
}

// For columns: one number, one per series (1-D) or one per bar (the prices'
// shape).
Param column_param(py::handle value, const char* name, Range range, const PriceView& prices,
                   int axis) {
    Param p;
    const int ndim = ndim_of(value);
    if (ndim == 0) {
        p.param = checked(value, name, range);
        return p;
    }
    if (ndim > 2) {
        throw py::value_error(std::string(name) + " must be a number, 1-D (one per series) or " +
                              "2-D (one per bar), not " + std::to_string(ndim) + "-D");
    }
    p.keep = to_floats(value, name, ndim);
    const auto size = static_cast<std::size_t>(p.keep.size());
    check_each(name, {p.keep.data(), size}, range);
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
    check_per_bar(values, name, range);
    if (!values.varies()) {
        p.param = values.scalar();
        return p;
    }
    p.keep = values.array();
    p.param = SeriesParam::per_row(values.values());
    return p;
}

unsigned thread_arg(int threads) {
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, not " + std::to_string(threads));
    }
    return static_cast<unsigned>(threads);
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

// Blocks of the same series one after another (bars x series each, as the
// pieces of one bucket come from the partitions in turn): each series runs
// on from its state at the end of the block before, so the values equal one
// run over the blocks stacked, with no stacked copy. The values, block after
// block, fill one array: large, numpy has it mapped in huge pages, where an
// array per block would fault in every page of its own.
// Pieces at addresses not aligned for their floats (as a received message
// buffer can hold them) are read, each in its turn, from one scratch copy.
template <class Series, class ParamsOf, class Run>
py::array run_pieces(py::sequence pieces, const ParamsOf& params_of, const Run& run) {
    std::vector<PriceView> views;
    std::size_t values = 0, largest_unaligned = 0;
    for (const py::handle piece : pieces) {
        views.push_back(price_view(piece, 2, 0, Unaligned::defer));
        largest_unaligned = std::max(largest_unaligned, views.back().unaligned.size());
        if (views.back().series() != views.front().series()) {
            throw py::value_error("pieces hold " + std::to_string(views.back().series()) +
                                  " and " + std::to_string(views.front().series()) + " series");
        }
        values += views.back().bars() * views.back().series();
    }
    Floats out(static_cast<py::ssize_t>(values));
    if (views.empty()) return out;
    const std::vector<Param> params = params_of(views.front());
    float* at = out.mutable_data();
    const py::gil_scoped_release release;
    using State = std::remove_cvref_t<decltype(Series().state())>;
    std::vector<State> states(views.front().series(), Series().state());
    const auto scratch = std::make_unique_for_overwrite<std::byte[]>(largest_unaligned);
    for (const PriceView& view : views) {
        const Block<float> block = row_major(at, view.bars(), view.series());
        const PriceBlock prices =
            view.unaligned.empty() ? view.block : aligned_copy(view, scratch.get());
        std::visit([&](const auto& b) { run(b, params, block, std::span(states)); }, prices);
        at += view.bars() * view.series();
    }
    return out;
}

// A parameter of every piece: one number, or one per series.
Param piece_param(py::handle value, const char* name, Range range, const PriceView& first) {
    if (ndim_of(value) > 1) {
        throw py::value_error(std::string(name) + " must be a number or 1-D (one per series)");
    }
    return column_param(value, name, range, first, 0);
}

py::array vexa_pieces_py(py::sequence pieces, py::handle length, py::handle phase, bool raw,
                        int threads) {
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    return run_pieces<Vexa>(
        pieces,
        [&](const PriceView& first) {
            return std::vector<Param>{piece_param(length, "length", kVexaLengthRange, first),
                                      piece_param(phase, "phase", kPhaseRange, first)};
        },
        [&](const auto& b, const std::vector<Param>& p, Block<float> out,
            std::span<VexaState> states) {
            vexa_columns(b, p[0].param, p[1].param, out, options, states);
        });
}

py::array rsi_pieces_py(py::sequence pieces, py::handle length, bool raw, int threads) {
    const ManyOptions options{.threads = thread_arg(threads), .raw = raw};
    return run_pieces<Rsi>(
        pieces,
        [&](const PriceView& first) {
            return std::vector<Param>{piece_param(length, "length", kRsiLengthRange, first)};
        },
        [&](const auto& b, const std::vector<Param>& p, Block<float> out,
            std::span<RsiState> states) { rsi_columns(b, p[0].param, out, options, states); });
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
    m.def("_vexa_pieces", &vexa_pieces_py, py::arg("pieces"), py::arg("length"),
          py::arg("phase"), py::arg("raw"), py::arg("threads"),
          "The average of the columns of 2-D arrays of the same series one after\n"
          "another: their values, array after array, in one 1-D array.");
    m.def("_rsi_pieces", &rsi_pieces_py, py::arg("pieces"), py::arg("length"), py::arg("raw"),
          py::arg("threads"),
          "The index of the columns of 2-D arrays of the same series one after\n"
          "another: their values, array after array, in one 1-D array.");
    m.def("_vexa_groups", &vexa_groups_py, py::arg("prices"), py::arg("codes"), py::arg("count"),
          py::arg("length"), py::arg("phase"), py::arg("raw"), py::arg("threads"),
          py::arg("out") = py::none(),
          "The average of each group of rows (codes 0 to count - 1; below 0: none),\n"
          "into `out` when given.");
    m.def("_rsi_groups", &rsi_groups_py, py::arg("prices"), py::arg("codes"), py::arg("count"),
          py::arg("length"), py::arg("raw"), py::arg("threads"), py::arg("out") = py::none(),
          "The index of each group of rows (codes 0 to count - 1; below 0: none),\n"
          "into `out` when given.");
}

}  // namespace qor::python
