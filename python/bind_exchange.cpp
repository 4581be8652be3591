// qor.dask's exchange moves rows (qor/_exchange.py): a partition's prices cut
// into one piece per bucket, and every bucket's values put back on the
// partition's rows. Each is one pass over the rows straight into the arrays
// that leave, where numpy would make a float32 copy of every price first,
// or put a bucket's values on the rows with a 2-D fancy index, one bucket
// at a time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"

namespace qor::python {

namespace {

using Values = py::array_t<float, py::array::c_style>;
using Positions = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Bounds = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

template <class T>
std::span<const T> items(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// Where each bucket's positions begin: from 0, never falling, the last at
// most `positions`.
std::vector<std::size_t> bucket_bounds(py::handle bounds, std::size_t positions) {
    const Bounds b = Bounds::ensure(bounds);
    if (!b || b.ndim() != 1 || b.size() < 1) throw py::value_error("bounds must be 1-D, from 0");
    std::vector<std::size_t> out;
    std::int64_t last = 0;
    for (const std::int64_t at : items(b)) {
        if (at < last || static_cast<std::uint64_t>(at) > positions) {
            throw py::value_error("bounds must rise from 0 to at most " +
                                  std::to_string(positions));
        }
        out.push_back(static_cast<std::size_t>(at));
        last = at;
    }
    if (out.front() != 0) throw py::value_error("bounds must start at 0");
    return out;
}

// Positions (columns of a bar, or rows), each below `limit`.
Positions positions_below(py::handle positions, std::size_t limit, const char* what) {
    Positions p = Positions::ensure(positions);
    if (!p || p.ndim() != 1) throw py::value_error(std::string(what) + " must be 1-D integers");
    for (const std::int32_t at : items(p)) {
        if (at < 0 || static_cast<std::size_t>(at) >= limit) {
            throw py::index_error(std::string(what) + " " + std::to_string(at) +
                                  " out of 0.." + std::to_string(limit));
        }
    }
    return p;
}

// Bucket b's values, per_position for each of its positions: an array of its
// own for each, appended to `into`.
std::vector<Values> fresh_pieces(const std::vector<std::size_t>& bounds, std::size_t per_position,
                                 py::list& into) {
    std::vector<Values> out;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        out.emplace_back(static_cast<py::ssize_t>((bounds[b + 1] - bounds[b]) * per_position));
        into.append(out.back());
    }
    return out;
}

// Bucket b's values as `values` gives them: float32, contiguous, as many as
// its positions take.
std::vector<Values> given_pieces(py::sequence values, const std::vector<std::size_t>& bounds,
                                 std::size_t per_position) {
    if (py::len(values) + 1 != bounds.size()) {
        throw py::value_error(std::to_string(py::len(values)) + " values for " +
                              std::to_string(bounds.size() - 1) + " buckets");
    }
    std::vector<Values> out;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const py::handle v = values[b];
        const std::size_t expected = (bounds[b + 1] - bounds[b]) * per_position;
        if (!py::isinstance<Values>(v) || py::reinterpret_borrow<py::array>(v).ndim() != 1 ||
            static_cast<std::size_t>(py::len(v)) != expected) {
            throw py::value_error("bucket " + std::to_string(b) + "'s values must be " +
                                  std::to_string(expected) + " contiguous float32");
        }
        out.push_back(py::reinterpret_borrow<Values>(v));
    }
    return out;
}

// A partition's prices read as they are: float32 or float64, contiguous.
template <class Visit>
void with_prices(py::handle prices, const Visit& visit) {
    using Doubles = py::array_t<double, py::array::c_style>;
    const auto one_d = [&] { return py::reinterpret_borrow<py::array>(prices).ndim() == 1; };
    if (py::isinstance<Doubles>(prices) && one_d()) {
        const auto a = py::reinterpret_borrow<Doubles>(prices);
        visit(std::span<const double>(a.data(), static_cast<std::size_t>(a.size())));
    } else if (py::isinstance<Values>(prices) && one_d()) {
        const auto a = py::reinterpret_borrow<Values>(prices);
        visit(std::span<const float>(a.data(), static_cast<std::size_t>(a.size())));
    } else {
        throw py::type_error("prices must be 1-D contiguous float32 or float64");
    }
}

// A panel's prices (bars of `width`) cut by column: bucket b takes columns
// columns[bounds[b]:bounds[b + 1]], bar after bar, each price rounded to
// float32 once, as numpy's cast rounds it.
py::list gather_columns(py::handle prices, std::size_t width, py::handle columns,
                        py::handle bounds) {
    const Positions cols = positions_below(columns, width, "column");
    const std::vector<std::size_t> at = bucket_bounds(bounds, static_cast<std::size_t>(cols.size()));
    py::list out;
    with_prices(prices, [&](auto src) {
        if (width == 0 || src.size() % width) {
            throw py::value_error(std::to_string(src.size()) + " prices are no bars of " +
                                  std::to_string(width));
        }
        std::vector<Values> pieces = fresh_pieces(at, src.size() / width, out);
        std::vector<float*> dst;
        for (Values& p : pieces) dst.push_back(p.mutable_data());
        const std::int32_t* col = cols.data();
        const py::gil_scoped_release release;
        for (std::size_t bar = 0; bar < src.size() / width; ++bar) {
            const auto* row = src.data() + bar * width;
            for (std::size_t b = 0; b < dst.size(); ++b) {
                float* d = dst[b] + bar * (at[b + 1] - at[b]);
                for (std::size_t k = at[b]; k < at[b + 1]; ++k) *d++ = static_cast<float>(row[col[k]]);
            }
        }
    });
    return out;
}

// The values back on a panel's bars: bucket b's into columns
// columns[bounds[b]:bounds[b + 1]] of every bar of `out`.
void scatter_columns(Values out, std::size_t width, py::handle columns, py::handle bounds,
                     py::sequence values) {
    const Positions cols = positions_below(columns, width, "column");
    const std::vector<std::size_t> at = bucket_bounds(bounds, static_cast<std::size_t>(cols.size()));
    const auto size = static_cast<std::size_t>(out.size());
    if (out.ndim() != 1 || width == 0 || size % width) {
        throw py::value_error("out must be 1-D, whole bars of " + std::to_string(width));
    }
    const std::size_t bars = size / width;
    const std::vector<Values> given = given_pieces(values, at, bars);
    std::vector<const float*> src;
    for (const Values& v : given) src.push_back(v.data());
    float* dst = out.mutable_data();
    const std::int32_t* col = cols.data();
    const py::gil_scoped_release release;
    for (std::size_t bar = 0; bar < bars; ++bar) {
        float* row = dst + bar * width;
        for (std::size_t b = 0; b < src.size(); ++b) {
            const float* s = src[b] + bar * (at[b + 1] - at[b]);
            for (std::size_t k = at[b]; k < at[b + 1]; ++k) row[col[k]] = *s++;
        }
    }
}

// A partition's prices cut by row: bucket b takes rows[bounds[b]:bounds[b + 1]],
// each price rounded to float32 once.
py::list gather_rows(py::handle prices, py::handle rows, py::handle bounds) {
    py::list out;
    with_prices(prices, [&](auto src) {
        const Positions r = positions_below(rows, src.size(), "row");
        const std::vector<std::size_t> at = bucket_bounds(bounds, static_cast<std::size_t>(r.size()));
        std::vector<Values> pieces = fresh_pieces(at, 1, out);
        std::vector<float*> dst;
        for (Values& p : pieces) dst.push_back(p.mutable_data());
        const std::int32_t* row = r.data();
        const py::gil_scoped_release release;
        for (std::size_t b = 0; b < dst.size(); ++b) {
            for (std::size_t k = at[b]; k < at[b + 1]; ++k) {
                dst[b][k - at[b]] = static_cast<float>(src[static_cast<std::size_t>(row[k])]);
            }
        }
    });
    return out;
}

// The values back on a partition's rows: bucket b's onto rows[bounds[b]:bounds[b + 1]].
void scatter_rows(Values out, py::handle rows, py::handle bounds, py::sequence values) {
    if (out.ndim() != 1) throw py::value_error("out must be 1-D");
    const Positions r = positions_below(rows, static_cast<std::size_t>(out.size()), "row");
    const std::vector<std::size_t> at = bucket_bounds(bounds, static_cast<std::size_t>(r.size()));
    const std::vector<Values> given = given_pieces(values, at, 1);
    float* dst = out.mutable_data();
    const std::int32_t* row = r.data();
    const py::gil_scoped_release release;
    for (std::size_t b = 0; b < given.size(); ++b) {
        const float* s = given[b].data();
        for (std::size_t k = at[b]; k < at[b + 1]; ++k) dst[row[k]] = s[k - at[b]];
    }
}

// Codes of any integer type as they lie, read as 64-bit numbers.
template <class Visit>
void with_codes(py::handle codes, const Visit& visit) {
    const auto as = [&]<class C>(C) {
        using Exact = py::array_t<C, py::array::c_style>;
        if (!py::isinstance<Exact>(codes) || py::reinterpret_borrow<py::array>(codes).ndim() != 1) {
            return false;
        }
        const auto a = py::reinterpret_borrow<Exact>(codes);
        visit(std::span<const C>(a.data(), static_cast<std::size_t>(a.size())));
        return true;
    };
    if (!(as(std::int64_t{}) || as(std::int32_t{}) || as(std::int16_t{}) || as(std::int8_t{}))) {
        throw py::type_error("codes must be 1-D contiguous signed integers");
    }
}

// Each bucket's rows, in the order `rows` gives them (None: as they stand),
// stably: row i goes to key_bucket[codes[i]], or nowhere when codes[i] is
// below 0. The rows that go (int32) and where each bucket's begin, in two
// passes where a stable sort by bucket takes several and a copy of every
// row's bucket.
py::tuple rows_by_bucket(py::handle codes, py::handle key_bucket, std::size_t buckets,
                         py::handle rows) {
    using Buckets = py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>;
    using Order = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    const Buckets bucket_of = Buckets::ensure(key_bucket);
    if (!bucket_of || bucket_of.ndim() != 1) throw py::value_error("key_bucket must be 1-D");
    for (const std::uint16_t b : std::span(bucket_of.data(), static_cast<std::size_t>(bucket_of.size()))) {
        if (b >= buckets) throw py::value_error("a key's bucket " + std::to_string(b) + " of " +
                                                std::to_string(buckets));
    }
    py::tuple out;
    with_codes(codes, [&](auto code) {
        std::optional<Order> order;
        if (!rows.is_none()) {
            order = Order::ensure(rows);
            if (!*order || order->ndim() != 1 || static_cast<std::size_t>(order->size()) != code.size()) {
                throw py::value_error("rows must be 1-D, one per code");
            }
        }
        const std::int64_t* at = order ? order->data() : nullptr;
        const std::uint16_t* bucket = bucket_of.data();
        const auto keys = static_cast<std::int64_t>(bucket_of.size());
        Bounds bounds(static_cast<py::ssize_t>(buckets + 1));
        std::int64_t* first = bounds.mutable_data();
        std::vector<std::size_t> next(buckets + 1, 0);  // the last: rows without a symbol
        {
            const py::gil_scoped_release release;
            for (std::size_t r = 0; r < code.size(); ++r) {
                const auto i = at ? at[r] : static_cast<std::int64_t>(r);
                if (i < 0 || static_cast<std::size_t>(i) >= code.size()) {
                    throw py::index_error("row " + std::to_string(i) + " out of 0.." +
                                          std::to_string(code.size()));
                }
                const std::int64_t c = code[static_cast<std::size_t>(i)];
                if (c >= keys) throw py::index_error("code " + std::to_string(c) + " of " +
                                                     std::to_string(keys) + " keys");
                ++next[c < 0 ? buckets : bucket[c]];
            }
        }
        std::size_t sum = 0;
        for (std::size_t b = 0; b <= buckets; ++b) {
            first[b] = static_cast<std::int64_t>(sum);
            sum += std::exchange(next[b], sum);
        }
        Positions sent(static_cast<py::ssize_t>(first[buckets]));
        std::int32_t* dst = sent.mutable_data();
        {
            const py::gil_scoped_release release;
            for (std::size_t r = 0; r < code.size(); ++r) {
                const auto i = static_cast<std::size_t>(at ? at[r] : static_cast<std::int64_t>(r));
                const std::int64_t c = code[i];
                if (c >= 0) dst[next[bucket[c]]++] = static_cast<std::int32_t>(i);
            }
        }
        out = py::make_tuple(sent, bounds);
    });
    return out;
}

}  // namespace

void bind_exchange(py::module_& m) {
    m.def("_gather_columns", &gather_columns, py::arg("prices"), py::arg("width"),
          py::arg("columns"), py::arg("bounds"),
          "_gather_columns(prices, width, columns, bounds) -> list\n\n"
          "A panel's prices (bars of `width`) as float32, one array per bucket: bucket\n"
          "b's columns columns[bounds[b]:bounds[b + 1]], bar after bar.");
    m.def("_scatter_columns", &scatter_columns, py::arg("out"), py::arg("width"),
          py::arg("columns"), py::arg("bounds"), py::arg("values"),
          "_scatter_columns(out, width, columns, bounds, values) -> None\n\n"
          "Each bucket's values into its columns of every bar of `out`.");
    m.def("_rows_by_bucket", &rows_by_bucket, py::arg("codes"), py::arg("key_bucket"),
          py::arg("buckets"), py::arg("rows"),
          "_rows_by_bucket(codes, key_bucket, buckets, rows) -> (sent, bounds)\n\n"
          "The rows with a symbol (codes[i] >= 0) by their key's bucket, each bucket's\n"
          "in the order of `rows` (None: as they stand), and where each bucket's begin.");
    m.def("_gather_rows", &gather_rows, py::arg("prices"), py::arg("rows"), py::arg("bounds"),
          "_gather_rows(prices, rows, bounds) -> list\n\n"
          "Prices as float32, one array per bucket: bucket b's rows\n"
          "rows[bounds[b]:bounds[b + 1]].");
    m.def("_scatter_rows", &scatter_rows, py::arg("out"), py::arg("rows"), py::arg("bounds"),
          py::arg("values"),
          "_scatter_rows(out, rows, bounds, values) -> None\n\n"
          "Each bucket's values onto its rows of `out`.");
}

}  // namespace qor::python
