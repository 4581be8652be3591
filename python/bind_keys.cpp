// Group keys numbered in C++ (key_numbers.hpp): a numpy array of Python
// objects, or Arrow text read through the Arrow PyCapsule interface. Keys
// of any other kind, or an array holding anything but text and missing
// values, are left to the Python layer (qor/_keys.py), which numbers them
// with pandas or numpy; both number every key alike.
//
// The GIL is held throughout, while threads of the pool read the keys: no
// Python code can change the array or free its objects meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "arrow_c.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "key_layout.hpp"
#include "key_numbers.hpp"

namespace qor::python {

namespace {

using keys::KeyRead;
using keys::Verdict;

// A numpy array of objects: text (str itself, no subclass, whose equality
// could be its own) is a key of its characters at their stored width; None,
// a float NaN and the given missing values (pandas.NA, pandas.NaT) are
// missing keys; anything else is refused.
class ObjectKeys {
  public:
    ObjectKeys(const py::array& keys, std::vector<PyObject*> missing)
        : base_(static_cast<const char*>(keys.data())),
          stride_(keys.strides(0)),
          rows_(static_cast<std::size_t>(keys.shape(0))),
          missing_(std::move(missing)) {}

    std::size_t rows() const noexcept { return rows_; }

    template <class Visit>
    bool scan(std::size_t begin, std::size_t end, const Visit& visit) const {
        for (std::size_t row = begin; row < end; ++row) {
            PyObject* item;
            std::memcpy(&item, base_ + static_cast<py::ssize_t>(row) * stride_, sizeof item);
            if (!visit(row, read(item))) return false;
        }
        return true;
    }

  private:
    KeyRead read(PyObject* item) const {
        KeyRead key;
        key.identity = reinterpret_cast<std::uintptr_t>(item);
        if (PyUnicode_CheckExact(item)) {
#if PY_VERSION_HEX < 0x030C0000
            if (!PyUnicode_IS_READY(item)) return key;  // a legacy string: refused
#endif
            key.verdict = Verdict::key;
            key.width = static_cast<unsigned>(PyUnicode_KIND(item));
            key.size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)) * key.width;
            key.data = static_cast<const unsigned char*>(PyUnicode_DATA(item));
        } else if (item == Py_None ||
                   (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item))) ||
                   std::find(missing_.begin(), missing_.end(), item) != missing_.end()) {
            key.verdict = Verdict::missing;
        }
        return key;
    }

    const char* base_;
    py::ssize_t stride_;
    std::size_t rows_;
    std::vector<PyObject*> missing_;
};

// One array of a stream of Arrow text (utf8 or binary, 32- or 64-bit
// offsets), released when done with.
struct TextChunk {
    arrow::Array array{};
    std::size_t first_row = 0;

    TextChunk() = default;
    TextChunk(const TextChunk&) = delete;
    TextChunk& operator=(const TextChunk&) = delete;
    ~TextChunk() {
        if (array.release != nullptr) array.release(&array);
    }
};

class ArrowTextKeys {
  public:
    ArrowTextKeys(bool wide_offsets, std::vector<std::unique_ptr<TextChunk>> chunks,
                  std::size_t rows)
        : wide_(wide_offsets), chunks_(std::move(chunks)), rows_(rows) {}

    std::size_t rows() const noexcept { return rows_; }

    template <class Visit>
    bool scan(std::size_t begin, std::size_t end, const Visit& visit) const {
        if (begin >= end) return true;
        auto at =
            std::upper_bound(chunks_.begin(), chunks_.end(), begin,
                             [](std::size_t row, const auto& c) { return row < c->first_row; });
        for (--at; begin < end; ++at) {
            const TextChunk& chunk = **at;
            const std::size_t stop =
                std::min(end, chunk.first_row + static_cast<std::size_t>(chunk.array.length));
            if (!(wide_ ? scan_chunk<std::int64_t>(chunk, begin, stop, visit)
                        : scan_chunk<std::int32_t>(chunk, begin, stop, visit))) {
                return false;
            }
            begin = stop;
        }
        return true;
    }

  private:
    template <class Offset, class Visit>
    static bool scan_chunk(const TextChunk& chunk, std::size_t begin, std::size_t end,
                           const Visit& visit) {
        const arrow::Array& a = chunk.array;
        const auto* valid = static_cast<const std::uint8_t*>(a.buffers[0]);
        const auto* offsets = static_cast<const Offset*>(a.buffers[1]);
        const auto* bytes = static_cast<const unsigned char*>(a.buffers[2]);
        for (std::size_t row = begin; row < end; ++row) {
            const auto i = static_cast<std::size_t>(a.offset) + (row - chunk.first_row);
            KeyRead key;
            if (valid != nullptr && ((valid[i >> 3] >> (i & 7)) & 1) == 0) {
                key.verdict = Verdict::missing;
            } else {
                key.verdict = Verdict::key;
                key.data = bytes + offsets[i];
                key.size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
            }
            if (!visit(row, key)) return false;
        }
        return true;
    }

    bool wide_;
    std::vector<std::unique_ptr<TextChunk>> chunks_;
    std::size_t rows_;
};

// The stream's arrays, when they hold text: utf8 ("u") or binary ("z"),
// large ("U", "Z") or not; nothing for any other type or a failed read.
std::optional<ArrowTextKeys> arrow_text(const py::object& capsule) {
    auto* stream =
        static_cast<arrow::Stream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (stream == nullptr) throw py::error_already_set();
    arrow::Schema schema{};
    if (stream->get_schema(stream, &schema) != 0) return std::nullopt;
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    const bool text = format == "u" || format == "z" || format == "U" || format == "Z";
    const bool wide = format == "U" || format == "Z";
    schema.release(&schema);
    if (!text) return std::nullopt;
    std::vector<std::unique_ptr<TextChunk>> chunks;
    std::size_t rows = 0;
    for (;;) {
        auto chunk = std::make_unique<TextChunk>();
        if (stream->get_next(stream, &chunk->array) != 0) return std::nullopt;
        if (chunk->array.release == nullptr) break;  // the end of the stream
        // Text as Arrow lays it out: validity, offsets, bytes.
        if (chunk->array.n_buffers != 3) return std::nullopt;
        if (chunk->array.length == 0) continue;
        chunk->first_row = rows;
        rows += static_cast<std::size_t>(chunk->array.length);
        chunks.push_back(std::move(chunk));
    }
    return ArrowTextKeys(wide, std::move(chunks), rows);
}

// The numbers as the narrowest codes that hold them (int32 below 2**31
// rows: half the memory to write and for the groups to read), and the first
// row of each.
template <class Code, class Reader>
py::object numbered_as(const Reader& reader, unsigned threads) {
    py::array_t<Code> codes(static_cast<py::ssize_t>(reader.rows()));
    const auto first =
        keys::number_keys(reader, std::span<Code>(codes.mutable_data(), reader.rows()), threads);
    if (!first) return py::none();
    py::array_t<std::int64_t> first_rows(static_cast<py::ssize_t>(first->size()));
    std::copy(first->begin(), first->end(), first_rows.mutable_data());
    return py::make_tuple(codes, first_rows);
}

template <class Reader>
py::object numbered(const Reader& reader, unsigned threads) {
    if (reader.rows() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return numbered_as<std::int32_t>(reader, threads);
    }
    return numbered_as<std::int64_t>(reader, threads);
}

py::object number_keys(py::handle keys, const py::tuple& missing, int threads) {
    if (threads < 1) throw py::value_error("threads must be 1 or more");
    const auto n = static_cast<unsigned>(threads);
    if (py::isinstance<py::array>(keys)) {
        const auto a = py::reinterpret_borrow<py::array>(keys);
        if (a.ndim() != 1 || a.dtype().kind() != 'O') return py::none();
        std::vector<PyObject*> also;
        for (const py::handle m : missing) also.push_back(m.ptr());
        return numbered(ObjectKeys(a, std::move(also)), n);
    }
    if (!py::hasattr(keys, "__arrow_c_stream__")) return py::none();
    const py::object capsule = keys.attr("__arrow_c_stream__")();
    const std::optional<ArrowTextKeys> text = arrow_text(capsule);
    if (!text) return py::none();
    return numbered(*text, n);
}

// The layout of 1-D integer codes (any width numpy holds them in): rows
// without a key, and the bars of each key when the rows are a block (0
// when not), bar by bar or key by key.
template <class Code>
std::optional<keys::KeyLayout> layout_as(const py::array& codes, std::size_t count,
                                         unsigned threads) {
    if (!py::isinstance<py::array_t<Code, py::array::c_style>>(codes)) return std::nullopt;
    const std::span<const Code> span(static_cast<const Code*>(codes.data()),
                                     static_cast<std::size_t>(codes.size()));
    const py::gil_scoped_release release;
    return keys::key_layout(span, count, threads);
}

py::tuple key_layout(const py::array& codes, py::ssize_t count, int threads) {
    if (threads < 1) throw py::value_error("threads must be 1 or more");
    if (codes.ndim() != 1) throw py::value_error("codes must be 1-D");
    if (count < 0) throw py::value_error("count below 0");
    const auto n = static_cast<std::size_t>(count);
    const auto t = static_cast<unsigned>(threads);
    std::optional<keys::KeyLayout> found = layout_as<std::int64_t>(codes, n, t);
    if (!found) found = layout_as<std::int32_t>(codes, n, t);
    if (!found) found = layout_as<std::int16_t>(codes, n, t);
    if (!found) found = layout_as<std::int8_t>(codes, n, t);
    if (!found) throw py::type_error("codes must be contiguous signed integers");
    return py::make_tuple(found->missing, found->bars, found->bar_major);
}

}  // namespace

void bind_keys(py::module_& m) {
    m.def("_key_layout", &key_layout, py::arg("codes"), py::arg("count"), py::arg("threads"),
          "_key_layout(codes, count, threads) -> (missing, bars, bar_major)\n\n"
          "How rows numbered 0..count-1 (below 0: no key) lie: the rows without a\n"
          "key, and when the rows are a bars x keys block, its bars (else 0) and\n"
          "whether it runs bar by bar (each bar every key in one order; else each\n"
          "key's rows one run, every run as long).");
    m.def("_number_keys", &number_keys, py::arg("keys"), py::arg("missing"), py::arg("threads"),
          "_number_keys(keys, missing, threads) -> (codes, first_rows) or None\n\n"
          "Numbers the keys of a 1-D object array (text; None, NaN and the objects\n"
          "in `missing` are missing keys) or of Arrow text (nulls missing) as\n"
          "pandas.factorize does: codes (int32, or int64 for 2**31 rows or more;\n"
          "-1 where missing) and the first row of each code. None for keys of any\n"
          "other kind.");
}

}  // namespace qor::python
