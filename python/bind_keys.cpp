// Group keys numbered in C++ (key_numbers.hpp): a numpy array of Python
// objects, or Arrow text and dictionaries of text (arrow_keys.hpp) read
// through the Arrow PyCapsule interface; and how numbered rows lie
// (key_layout.hpp). Keys of any other kind, or an array holding anything but
// text and missing values, are left to the Python layer (qor/_keys.py),
// which numbers them with pandas or numpy; both number every key alike.
//
// The GIL is held throughout the numbering, while threads of the pool read
// the keys: no Python code can change the array or free its objects
// meanwhile.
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
#include "arrow_keys.hpp"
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
            if (row + kAhead < end) prefetch(at(row + kAhead));
            if (!visit(row, read(at(row)))) return false;
        }
        return true;
    }

  private:
    // Rows ahead whose objects are fetched into the cache: where each row
    // holds an object of its own, reading them is most of the work.
    static constexpr std::size_t kAhead = 16;

    PyObject* at(std::size_t row) const noexcept {
        PyObject* item;
        std::memcpy(&item, base_ + static_cast<py::ssize_t>(row) * stride_, sizeof item);
        return item;
    }

    static void prefetch(const PyObject* item) noexcept {
#if defined(__GNUC__)
        __builtin_prefetch(item);
#else
        (void)item;
#endif
    }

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

// The keys of an Arrow stream (__arrow_c_stream__) or array
// (__arrow_c_array__) when they are text or a dictionary of text; nothing
// for any other type or a failed read.
std::optional<keys::ArrowKeys> arrow_stream_keys(const py::object& capsule) {
    auto* stream =
        static_cast<arrow::Stream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (stream == nullptr) throw py::error_already_set();
    arrow::Schema schema{};
    if (stream->get_schema(stream, &schema) != 0) return std::nullopt;
    std::optional<keys::ArrowKeys> found = keys::keys_of_schema(schema);
    schema.release(&schema);
    if (!found) return std::nullopt;
    for (;;) {
        auto chunk = std::make_unique<keys::ArrowChunk>();
        if (stream->get_next(stream, &chunk->array) != 0) return std::nullopt;
        if (chunk->array.release == nullptr) break;  // the end of the stream
        if (!found->add(std::move(chunk))) return std::nullopt;
    }
    return found;
}

std::optional<keys::ArrowKeys> arrow_array_keys(const py::object& capsules) {
    const auto pair = capsules.cast<py::tuple>();
    if (pair.size() != 2) return std::nullopt;
    auto* schema = static_cast<arrow::Schema*>(PyCapsule_GetPointer(pair[0].ptr(), "arrow_schema"));
    if (schema == nullptr) throw py::error_already_set();
    auto* array = static_cast<arrow::Array*>(PyCapsule_GetPointer(pair[1].ptr(), "arrow_array"));
    if (array == nullptr) throw py::error_already_set();
    std::optional<keys::ArrowKeys> found = keys::keys_of_schema(*schema);
    if (!found || array->release == nullptr) return std::nullopt;
    // The array moved out of its capsule, which then releases nothing.
    auto chunk = std::make_unique<keys::ArrowChunk>();
    chunk->array = *array;
    array->release = nullptr;
    if (!found->add(std::move(chunk))) return std::nullopt;
    return found;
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
    std::optional<keys::ArrowKeys> arrow;
    if (py::hasattr(keys, "__arrow_c_stream__")) {
        arrow = arrow_stream_keys(keys.attr("__arrow_c_stream__")());
    } else if (py::hasattr(keys, "__arrow_c_array__")) {
        arrow = arrow_array_keys(keys.attr("__arrow_c_array__")());
    }
    if (!arrow) return py::none();
    return numbered(*arrow, n);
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
          "in `missing` are missing keys) or of Arrow text or a dictionary of text\n"
          "(nulls missing) as pandas.factorize does: codes (int32, or int64 for\n"
          "2**31 rows or more; -1 where missing) and the first row of each code.\n"
          "None for keys of any other kind.");
}

}  // namespace qor::python
