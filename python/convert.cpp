/*
 * Turns Python numbers, sequences, numpy arrays and pandas columns into float32, and hands the
 * results to range checks. to_floats picks a route by the kind of container, and its routes end in
 * cast_array, which lets numpy cast number dtypes and sends object arrays element by element
 * through number_to_float. Single values take to_float, which shares those helpers, and PerBar
 * chooses between the two paths. init_conversion must run before any conversion, because the
 * helpers call through the numpy pointers it fills. The code works on Python objects throughout,
 * so callers must hold the GIL.
 */
#include "convert.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qor::python {

namespace {

// numpy's asarray and generic (the base of its scalar types), looked up once
// when the module is imported and kept for the life of the process.
PyObject* numpy_asarray = nullptr;
PyObject* numpy_generic = nullptr;
PyObject* numpy_masked_array = nullptr;

// The call returns a new reference, which the steal takes over; a borrow here would leak one array
// per call.
py::array asarray(py::handle value) {
    PyObject* array = PyObject_CallOneArg(numpy_asarray, value.ptr());
    if (array == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(array);
}

// With dtype object numpy stores the elements as they are instead of choosing a common type.
// Ragged nesting such as [[1, 2], [3]] becomes a 1-D array of lists, which the dimension check or
// number_to_float then refuses.
py::array asarray_of_objects(py::handle value) {
    const py::object array = py::reinterpret_borrow<py::object>(numpy_asarray)(
        value, py::arg("dtype") = py::str("object"));
    return py::reinterpret_borrow<py::array>(array);
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool is_text(PyObject* p) { return PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p); }

bool is_numpy_scalar(py::handle value) {
    return PyObject_IsInstance(value.ptr(), numpy_generic) == 1;
}

bool is_masked(py::handle value) {
    return PyObject_IsInstance(value.ptr(), numpy_masked_array) == 1;
}

// pandas, when something has imported it; never imported here. (None in
// sys.modules blocks an import: no pandas either.)
PyObject* loaded_pandas() {
    // Both calls return borrowed references, so the result must not be released; null means pandas
    // is absent from sys.modules.
    PyObject* pandas = PyDict_GetItemString(PyImport_GetModuleDict(), "pandas");
    return pandas == Py_None ? nullptr : pandas;
}

// pandas.NA, the missing value of nullable columns.
bool is_pandas_na(py::handle value) {
    PyObject* pandas = loaded_pandas();
    // The attribute can be absent while pandas is still being imported.
    if (pandas == nullptr || !py::hasattr(pandas, "NA")) return false;
    // NA is a singleton, so identity is enough; comparing with == would give NA again, not a truth
    // value.
    return value.is(py::handle(pandas).attr("NA"));
}

// A nullable pandas column of numbers (Float64, Int64, ...), as a Series or
// an array: numpy would make it an array of Python objects.
bool is_nullable_numbers(py::handle value) {
    PyObject* pandas = loaded_pandas();
    if (pandas == nullptr || !py::hasattr(value, "dtype") || !py::hasattr(value, "to_numpy")) {
        return false;
    }
    const py::object dtype = value.attr("dtype");
    const py::object is_extension =
        py::handle(pandas).attr("api").attr("types").attr("is_extension_array_dtype");
    if (!is_extension(dtype).cast<bool>() || !py::hasattr(dtype, "kind")) return false;
    const std::string kind = py::str(dtype.attr("kind"));
    // Nullable booleans have kind "b" and fall through to the general routes, where booleans are
    // refused.
    return kind == "f" || kind == "i" || kind == "u";
}

// pandas casts the stored numbers straight to float32, as numpy does, and
// puts NaN where a value is missing.
py::array nullable_as_floats(py::handle value) {
    const py::module_ numpy = py::module_::import("numpy");
    return value.attr("to_numpy")(py::arg("dtype") = numpy.attr("float32"),
                                  py::arg("na_value") = numpy.attr("nan"));
}

// Names an argument, or element `index` of it, in error messages.
struct Where {
    const char* name;
    // Negative means the whole argument: {"prices", 3} reads "prices[3]", {"prices"} just
    // "prices".
    py::ssize_t index = -1;

    std::string str() const {
        return index < 0 ? name : std::string(name) + "[" + std::to_string(index) + "]";
    }
};

[[noreturn]] void not_a_number(py::handle value, const Where& where) {
    throw py::type_error(where.str() + " must be a number, not " + type_name(value));
}

// Floats, signed and unsigned integers. Booleans ("b") and complex numbers ("c") stay out, though
// numpy could cast them.
bool is_number_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u'; }

// An int beyond 64 bits: rounding its magnitude to odd at 53 bits keeps the
// single rounding to float32 correct, since 53 >= 24 + 2.
float big_int_to_float(py::handle value) {
    const py::int_ n = py::reinterpret_borrow<py::int_>(value);
    const bool negative = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1;
    // The work is done on the magnitude because Python's >> rounds negative numbers towards minus
    // infinity; the sign goes back on at the end.
    const py::object magnitude = n.attr("__abs__")();
    const auto bits = magnitude.attr("bit_length")().cast<long long>();
    constexpr long long kMaxBits = 1100;  // beyond double range: rounds to infinity
    // Stays infinite for magnitudes over kMaxBits, which skip the shifting altogether.
    double rounded = HUGE_VAL;
    if (bits <= kMaxBits) {
        // Only ints that overflow long long get here, so there are at least 64 bits and the shift
        // is at least 11; Python refuses a negative shift count.
        const int shift = static_cast<int>(bits) - 53;
        const py::object kept = magnitude >> py::int_(shift);
        auto mantissa = kept.cast<std::uint64_t>();
        // Marks that nonzero bits were cut off. For 2^100 + 2^76 + 1 the shift is 48 and the final
        // 1 is lost; unmarked, the rest lies exactly halfway between two floats and would round to
        // even, down to 2^100. With the mark it rounds up to 2^100 + 2^77, as the exact value
        // does.
        if (!(kept << py::int_(shift)).equal(magnitude)) mantissa |= 1;
        rounded = std::ldexp(static_cast<double>(mantissa), shift);
    }
    const auto f = static_cast<float>(rounded);
    return negative ? -f : f;
}

float int_to_float(py::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // On overflow the call returns -1 without raising, so this test comes before the one for an
    // error.
    if (overflow != 0) return big_int_to_float(value);
    // -1 is also a valid value; only a pending exception tells the two apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Goes straight from integer to float: a step through double would round large values twice.
    return static_cast<float>(v);
}

// numpy casts each element straight to float32, to nearest.
Floats cast_numbers(const py::array& array) {
    Floats cast = Floats::ensure(array);
    if (!cast) throw py::error_already_set();
    // numpy keeps float32 at any address it is given (a byte buffer read at
    // an odd offset, as unpickled or received data can be); the library
    // reads floats through float pointers, so such an array is copied.
    if (reinterpret_cast<std::uintptr_t>(cast.data()) % alignof(float) != 0) {
        Floats aligned(std::vector<py::ssize_t>(cast.shape(), cast.shape() + cast.ndim()));
        // Copies the buffer as one block, which relies on both arrays having the same contiguous
        // layout.
        std::memcpy(aligned.mutable_data(), cast.data(), static_cast<std::size_t>(cast.nbytes()));
        return aligned;
    }
    return cast;
}

float number_to_float(py::handle value, const Where& where);

// Keeps the array's shape, and decides by dtype kind whether numpy casts the whole or each element
// is judged alone.
Floats cast_array(const py::array& array, const char* name) {
    const char kind = array.dtype().kind();
    if (is_number_kind(kind)) return cast_numbers(array);
    if (kind == 'O') {
        // ravel gives the elements contiguously in row order, so they can be walked by pointer.
        // The index in an error is therefore flat: in a 2 x 3 array, row 1 column 0 is reported as
        // name[3].
        const auto flat = py::reinterpret_borrow<py::array>(array.attr("ravel")());
        const auto* items = static_cast<PyObject* const*>(flat.data());
        Floats out(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
        float* dst = out.mutable_data();
        for (py::ssize_t i = 0; i < flat.size(); ++i) dst[i] = number_to_float(items[i], {name, i});
        return out;
    }
    if (kind == 'b') throw py::type_error(std::string(name) + " must be numbers, not booleans");
    throw py::type_error(std::string(name) + " must be numbers, not " +
                         std::string(py::str(array.dtype())) + " values");
}

void check_ndim(const py::array& array, const char* name, int ndim) {
    if (array.ndim() != ndim) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(ndim) + "-D, not " +
                              std::to_string(array.ndim()) + "-D");
    }
}

// A masked array's cells as floats, NaN (a missing bar) where masked: the
// data under the mask is never read. Always a new array, so the caller's
// data stays as it is.
Floats cast_masked(py::handle masked, const char* name) {
    // getmaskarray gives a full array of False even where nothing is masked, so there is one cell
    // per value.
    const py::array mask = py::module_::import("numpy").attr("ma").attr("getmaskarray")(masked);
    auto data = py::reinterpret_borrow<py::array>(masked.attr("data"));
    if (data.dtype().kind() == 'O') {  // masked cells may hold anything
        // The NaN put in masked cells passes number_to_float. Integer arrays cannot hold NaN, so
        // number dtypes get theirs after the cast, in the loop below.
        data = py::reinterpret_borrow<py::array>(
            masked.attr("filled")(py::float_(std::numeric_limits<double>::quiet_NaN())));
    }
    const Floats cast = cast_array(data, name);
    Floats out(std::vector<py::ssize_t>(cast.shape(), cast.shape() + cast.ndim()));
    std::memcpy(out.mutable_data(), cast.data(), static_cast<std::size_t>(cast.nbytes()));
    // Forced to row order, so that flat index i means the same cell here and in the output.
    const py::array_t<bool, py::array::c_style | py::array::forcecast> cells(mask);
    float* dst = out.mutable_data();
    for (py::ssize_t i = 0; i < out.size(); ++i) {
        if (cells.data()[i]) dst[i] = std::numeric_limits<float>::quiet_NaN();
    }
    return out;
}

// The order of the tests matters, since the types overlap: a bool is also an int, and would read
// as 1 or 0 if PyLong_Check came first.
float number_to_float(py::handle value, const Where& where) {
    PyObject* p = value.ptr();
    if (PyFloat_Check(p)) return static_cast<float>(PyFloat_AS_DOUBLE(p));
    if (is_pandas_na(value)) return std::numeric_limits<float>::quiet_NaN();
    if (PyBool_Check(p)) not_a_number(value, where);
    if (PyLong_Check(p)) return int_to_float(value);
    if (is_numpy_scalar(value)) {
        const py::array scalar = asarray(value);
        if (!is_number_kind(scalar.dtype().kind())) not_a_number(value, where);
        // The scalar became a 0-D array with one element; the temporary lives until the value has
        // been read.
        return *cast_numbers(scalar).data();
    }
    if (is_text(p)) not_a_number(value, where);
    // Integer-like objects go through __index__, which keeps their exact value for int_to_float.
    if (PyIndex_Check(p)) {
        const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(p));
        if (!index) throw py::error_already_set();
        return int_to_float(index);
    }
    // Other types that define __float__, such as Decimal and Fraction, pass through double first.
    // None has no such slot and ends in the TypeError.
    if (Py_TYPE(p)->tp_as_number != nullptr && Py_TYPE(p)->tp_as_number->nb_float != nullptr) {
        const double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<float>(d);
    }
    not_a_number(value, where);
}

}  // namespace

void init_conversion() {
    const py::module_ numpy = py::module_::import("numpy");
    // release() leaves the reference with the raw pointer; otherwise the temporary would drop it
    // at the end of the statement.
    numpy_asarray = py::object(numpy.attr("asarray")).release().ptr();
    numpy_generic = py::object(numpy.attr("generic")).release().ptr();
    numpy_masked_array = py::object(numpy.attr("ma").attr("MaskedArray")).release().ptr();
}

Floats to_floats(py::handle values, const char* name, int ndim) {
    PyObject* p = values.ptr();
    // Strings and bytes are sequences too, and would otherwise be taken apart into characters or
    // byte values.
    if (is_text(p)) {
        throw py::type_error(std::string(name) + " must be numbers, not " + type_name(values));
    }
    if (is_numpy_scalar(values)) {
        throw py::type_error(std::string(name) +
                             " must be an array or a sequence of numbers, not " +
                             type_name(values));
    }
    py::array array;
    // Must precede the plain array test: a masked array is also an ndarray, and that route would
    // lose its mask.
    if (is_masked(values)) {
        check_ndim(py::reinterpret_borrow<py::array>(values), name, ndim);
        return cast_masked(values, name);
    }
    if (py::isinstance<py::array>(values)) {
        array = py::reinterpret_borrow<py::array>(values);
    } else if (is_nullable_numbers(values)) {
        array = nullable_as_floats(values);
    } else if (py::hasattr(values, "__array__") || py::hasattr(values, "__array_interface__")) {
        array = asarray(values);
    } else if (PySequence_Check(p) == 1) {
        // Python numbers keep their own type, so each is rounded only once.
        array = asarray_of_objects(values);
    } else {
        throw py::type_error(std::string(name) +
                             " must be an array or a sequence of numbers, not " +
                             type_name(values));
    }
    // An empty list is 1-D with no values: it passes for ndim 1 and is refused for ndim 2.
    check_ndim(array, name, ndim);
    return cast_array(array, name);
}

// Tells one value per bar from a single value. 0-D arrays and text count as single, so to_float
// reads or refuses them.
bool is_array_like(py::handle value) {
    if (is_numpy_scalar(value)) return false;
    if (py::isinstance<py::array>(value))
        return py::reinterpret_borrow<py::array>(value).ndim() > 0;
    if (is_text(value.ptr())) return false;
    return py::hasattr(value, "__array__") || PySequence_Check(value.ptr()) == 1;
}

float to_float(py::handle value, const char* name) {
    if (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0) {
        return *cast_array(py::reinterpret_borrow<py::array>(value), name).data();
    }
    return number_to_float(value, {name});
}

PerBar::PerBar(py::handle value, const char* name, std::size_t bars) {
    if (!is_array_like(value)) {
        scalar_ = to_float(value, name);
        return;
    }
    array_ = to_floats(value, name, 1);
    // Lengths must match exactly; a one-element list is not spread over the bars as a scalar is.
    if (static_cast<std::size_t>(array_.size()) != bars) {
        throw py::value_error(std::string(name) + " has " + std::to_string(array_.size()) +
                              " values for " + std::to_string(bars) + " bars");
    }
    // Points into array_, which has to be kept as long as this pointer is used.
    values_ = array_.data();
}

float checked(py::handle value, const char* name, Range range) {
    const float v = to_float(value, name);
    // The range is tested on the rounded float: 1e-50 has already become 0 here.
    check_parameter(name, v, range);
    return v;
}

void check_each(const char* name, std::span<const float> values, Range range) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!range.contains(values[i])) {
            // The indexed name is built only for a value out of range, which spares a string per
            // bar.
            check_parameter(std::string(name) + "[" + std::to_string(i) + "]", values[i], range);
        }
    }
}

void check_per_bar(const PerBar& values, const char* name, Range range) {
    if (values.varies()) {
        check_each(name, values.values(), range);
    } else {
        check_parameter(name, values.scalar(), range);
    }
}

bool is_masked_array(py::handle value) { return is_masked(value); }

bool is_pandas_series(py::handle value) {
    PyObject* pandas = loaded_pandas();
    if (pandas == nullptr || !py::hasattr(pandas, "Series")) return false;
    return py::isinstance(value, py::handle(pandas).attr("Series"));
}

// Call only for a `like` that is_pandas_series accepted: pandas is taken as loaded, and index and
// name are read from it. `out` needs one value per index entry, or pandas raises.
py::object as_series_like(py::handle like, const Floats& out) {
    PyObject* pandas = loaded_pandas();
    return py::handle(pandas).attr("Series")(out, py::arg("index") = like.attr("index"),
                                             py::arg("name") = like.attr("name"));
}

}  // namespace qor::python
