// One projector slot: load a coefficient file, then normalise inputs and read
// outputs, bar by bar or for many bars at once.
#include "qor/projector.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "convert.hpp"
#include "qor/parameters.hpp"

namespace qor::python {

namespace {

// The slots belong to the library and are shared by every caller; calls run
// with the GIL released, so a lock per slot serialises the calls on it. The
// library keeps slots independent of one another: a load that waits (a FIFO
// with no writer, a slow disk) holds up only its own slot. The last lock is
// for a Projector that holds no slot (made by __new__ alone: slot 0).
std::array<std::mutex, QOR_SLOT_COUNT + 1> slot_mutexes;

std::mutex& slot_mutex(int slot) {
    return slot_mutexes[slot >= kFirstSlot && slot <= kLastSlot ? slot - kFirstSlot
                                                                : QOR_SLOT_COUNT];
}

// Runs `work` on one slot without the GIL.
template <class Work>
auto with_slot(int slot, Work&& work) {
    const py::gil_scoped_release release;
    const std::lock_guard lock(slot_mutex(slot));
    return work();
}

// The Python exception that fits a kind of load failure.
PyObject* exception_for(LoadFailure kind) {
    switch (kind) {
        case LoadFailure::cannot_open:
        case LoadFailure::cannot_read:
            return PyExc_OSError;
        case LoadFailure::no_memory:
            return PyExc_MemoryError;
        case LoadFailure::bad_matrix:
        case LoadFailure::bad_slot:
            break;
    }
    return PyExc_ValueError;
}

// A load failure as the Python exception that fits its kind: the library's
// text, the file, and which check failed. A failure of the system's open or
// read is an OSError with its errno (so FileNotFoundError and the like) and
// filename, as open() raises: "[Errno 2] Cannot open coefficient file! No
// such file or directory: 'model.coef'". Else, e.g. "Error Reading
// Coefficient File! 'model.coef': rows 3 x columns 9000: more than 8192
// columns".
[[noreturn]] void raise_report(const Report& report, py::handle path) {
    const py::handle type = exception_for(report.kind);
    const py::object file = py::module_::import("os").attr("fspath")(path);
    const std::string detail = report.detail.empty() ? "" : " " + report.detail;
    // OSError(errno, ...) makes the subclass that fits the errno.
    const py::object error = report.system_error != 0
                                 ? type(report.system_error, report.text + detail, file)
                                 : type(report.text + " " + std::string(py::repr(file)) +
                                        (detail.empty() ? "" : ":" + detail));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The front's refusals (an input the slot does not have, a value that does
// not normalise) as ValueError.
template <class Work>
auto translate(Work&& work) {
    try {
        return work();
    } catch (const std::logic_error& e) {
        throw py::value_error(e.what());
    }
}

void check_width(std::size_t given, int width) {
    if (given > static_cast<std::size_t>(width)) {
        throw std::out_of_range("the slot has " + std::to_string(width) + " inputs, not " +
                                std::to_string(given));
    }
}

// Runs `work` on row `row`, naming the row in what it throws.
template <class Work>
void on_row(std::size_t row, Work&& work) {
    try {
        work();
    } catch (const std::logic_error& e) {
        throw std::domain_error("row " + std::to_string(row) + ": " + e.what());
    }
}

// Another thread may load the slot between two calls: a width read earlier,
// with the GIL held, must still be the slot's.
void check_unchanged(const Projector& projector, int width) {
    if (projector.cols() != width) throw std::out_of_range("the slot was reloaded meanwhile");
}

class Slot : public ZeroFilled {
    Projector projector_;

    template <class Work>
    auto on_slot(Work&& work) const {
        return with_slot(projector_.slot(), std::forward<Work>(work));
    }

  public:
    Slot(py::handle path, py::handle slot) : projector_(checked_slot(slot)) {
        const std::string file =
            py::module_::import("os").attr("fsencode")(path).cast<std::string>();
        if (file.find('\0') != std::string::npos) {
            throw py::value_error("path must not contain a NUL character");
        }
        const std::optional<Report> report = on_slot([&] { return projector_.load(file); });
        if (report) raise_report(*report, path);
    }

    int slot() const noexcept { return projector_.slot(); }

    py::tuple shape() const {
        const auto [rows, cols] = on_slot([&] {
            return std::pair{projector_.rows(), projector_.cols()};
        });
        return py::make_tuple(rows, cols);
    }

    int width() const {
        return on_slot([&] { return projector_.cols(); });
    }

    void set_inputs(py::handle values) const {
        const Floats in = to_floats(values, "values", 1);
        const std::span<const float> src(in.data(), static_cast<std::size_t>(in.size()));
        translate([&] {
            on_slot([&] {
                check_width(src.size(), projector_.cols());
                projector_.set_inputs(src);
            });
        });
    }

    Floats outputs() const {
        const int width = this->width();
        Floats out(width);
        const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(width));
        translate([&] {
            on_slot([&] {
                check_unchanged(projector_, width);
                projector_.outputs(dst);
            });
        });
        return out;
    }

    Floats project(py::handle inputs) const {
        const Floats in = to_floats(inputs, "inputs", 2);
        const auto bars = static_cast<std::size_t>(in.shape(0));
        const auto given = static_cast<std::size_t>(in.shape(1));
        const int width = this->width();
        Floats out({static_cast<py::ssize_t>(bars), static_cast<py::ssize_t>(width)});
        const std::span<const float> src(in.data(), bars * given);
        const std::span<float> dst(out.mutable_data(), bars * static_cast<std::size_t>(width));
        translate([&] {
            on_slot([&] {
                check_unchanged(projector_, width);
                check_width(given, width);
                // Every row is judged before the first is set: a row refused
                // leaves the slot's inputs as they were before the call.
                for (std::size_t bar = 0; bar < bars; ++bar) {
                    on_row(bar, [&] { projector_.check_inputs(row(src, bar, given)); });
                }
                const auto k = static_cast<std::size_t>(width);
                for (std::size_t bar = 0; bar < bars; ++bar) {
                    projector_.set_inputs(row(src, bar, given));
                    projector_.outputs(dst.subspan(bar * k, k));
                }
            });
        });
        return out;
    }

  private:
    static std::span<const float> row(std::span<const float> rows, std::size_t bar,
                                      std::size_t given) {
        return rows.subspan(bar * given, given);
    }

    // A whole number 1 to 10 (not a bool, which would read as slot 1):
    // TypeError for anything else, ValueError naming the range:
    // "slot 0 is out of range: 1 to 10".
    static std::int16_t checked_slot(py::handle slot) {
        if (PyBool_Check(slot.ptr()) || PyIndex_Check(slot.ptr()) == 0) {
            throw py::type_error(std::string("slot must be a whole number, ") +
                                 std::to_string(kFirstSlot) + " to " + std::to_string(kLastSlot) +
                                 ", not " + Py_TYPE(slot.ptr())->tp_name);
        }
        const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(slot.ptr()));
        if (!number) throw py::error_already_set();
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || n < kFirstSlot || n > kLastSlot) {
            throw py::value_error("slot " + std::string(py::str(number)) + " is out of range: " +
                                  std::to_string(kFirstSlot) + " to " + std::to_string(kLastSlot));
        }
        return static_cast<std::int16_t>(n);
    }
};

constexpr const char* kProjectorDoc = R"(Projector(path, slot=1)

Loads a coefficient file into one of the library's ten slots (slot: a whole
number 1 to 10) and projects normalised inputs through it. Slots are shared:
two Projector objects on the same slot number use the same matrix and
inputs, and a later load replaces both for each of them. Calls on one slot
run one after another; other slots go on meanwhile.

A failed load raises OSError (the file cannot be opened or read; with errno
and filename when the system refused), ValueError (its contents do not load)
or MemoryError. The message holds the library's text, the file and which
check failed ("rows 3 x columns 9000: more than 8192 columns"); the slot then
stays as the library leaves it after that failure.

A Projector cannot be pickled or copied (TypeError): its slot lives in this
process; load the file into a Projector where it is needed.

>>> import os, struct, tempfile, qor
>>> numbers = [4, 2, 1, 2, 3, 4, 10, 20, 2, 5]  # rows, cols, weights, offsets, scales
>>> with tempfile.TemporaryDirectory() as folder:
...     path = os.path.join(folder, "model.coef")
...     with open(path, "wb") as f:
...         _ = f.write(struct.pack("<10d", *numbers))
...     projector = qor.Projector(path, slot=1)
>>> projector.project([[14.0, 25.0], [10.0, 20.0]]).tolist()
[[5.0, 8.0], [0.0, 0.0]]
)";

}  // namespace

void bind_projector(py::module_& m) {
    py::class_<Slot>(m, "Projector", kProjectorDoc)
        .def(py::init<py::handle, py::handle>(), py::arg("path"), py::arg("slot") = 1)
        .def_property_readonly("slot", &Slot::slot, "The slot number, 1 to 10.")
        .def_property_readonly("shape", &Slot::shape,
                               "(rows, cols) of the slot's coefficient matrix.")
        .def_property_readonly("width", &Slot::width,
                               "The number of inputs and of outputs (the matrix's columns).")
        .def("set_inputs", &Slot::set_inputs, py::arg("values"),
             "set_inputs(values)\n\n"
             "Normalises and stores inputs 1 to len(values); the others keep their values.\n"
             "Raises ValueError, naming the first such input, for a value that does not\n"
             "normalise to a finite number (NaN, infinity, a masked cell, any value of an\n"
             "input whose scale is 0); the call then stores no input at all.")
        .def("outputs", &Slot::outputs,
             "outputs() -> numpy.ndarray\n\n"
             "All outputs for the inputs stored now, as a float32 array of `width` values.")
        .def("__reduce__",
             [](const Slot&) -> py::object {
                 throw py::type_error(
                     "a qor.Projector cannot be pickled or copied: its slot belongs to this "
                     "process; load the coefficient file into a Projector where it is needed");
             })
        .def("project", &Slot::project, py::arg("inputs"),
             "project(inputs) -> numpy.ndarray\n\n"
             "For each row of a 2-D array of inputs (one bar per row, at most `width`\n"
             "columns): set_inputs(row), then outputs(). Returns a float32 array of shape\n"
             "(bars, width). Every row is judged first: a row refused raises ValueError\n"
             "naming the row and the input, with the slot's inputs as they were before\n"
             "the call.");
}

}  // namespace qor::python
