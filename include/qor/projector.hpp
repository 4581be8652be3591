// C++ front for one slot of the coefficient projector.
//
//   qor::Projector p(1);
//   if (auto error = p.load("model.coef")) fail(error->text + ": " + error->detail);
//   p.set_input(1, 14.0f);
//   float y = p.output(1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "qor_aux.h"

namespace qor {

// Kinds of load failure, each with its own report from the library.
enum class LoadFailure : std::int32_t {
    cannot_open = QOR_LOAD_CANNOT_OPEN,  // the file cannot be opened
    cannot_read = QOR_LOAD_CANNOT_READ,  // it holds no complete header
    no_memory = QOR_LOAD_NO_MEMORY,      // the slot's blocks cannot be had
    bad_matrix = QOR_LOAD_BAD_MATRIX,    // a header the projector cannot use, or a
                                         // matrix shorter than the header announces
    bad_slot = QOR_LOAD_BAD_SLOT,        // (never from Projector, which refuses such slots)
};

// A load failure: what the library reports for it, and why it failed.
struct Report {
    std::string text;  // the library's report, exactly: "Cannot open coefficient file!"
    std::string title;
    std::uint16_t style = 0;
    LoadFailure kind = LoadFailure::bad_matrix;
    // Which check failed, in words, for a person fixing the file: the
    // system's reason when the file cannot be opened ("No such file or
    // directory"), else e.g. "rows 3 x columns 9000: more than 8192 columns"
    // or "file holds 1,200 of the 2,048 numbers the header announces".
    std::string detail;
    int system_error = 0;  // errno (GetLastError on Windows) of a failed open or read, else 0
};

class Projector {
  public:
    // Slot numbers are 1..QOR_SLOT_COUNT.
    explicit Projector(std::int16_t slot) : slot_(slot) {
        if (slot < 1 || slot > QOR_SLOT_COUNT) {
            throw std::out_of_range("projector slot must be 1 to 10");
        }
    }

    std::int16_t slot() const noexcept { return slot_; }

    // Loads a coefficient file into the slot. Returns nothing on success, or
    // the failure; the slot is then as it was. Nothing is shown to the user
    // (no beep, no message box, no reporter), so that the caller words the
    // failure; loads of different slots may run on different threads.
    std::optional<Report> load(const char* path) const {
        QorLoadFailure failure{};
        if (TAVO_LOAD(slot_, path, &failure) == 1) return std::nullopt;
        return Report{failure.text != nullptr ? failure.text : "",
                      failure.title != nullptr ? failure.title : "",
                      static_cast<std::uint16_t>(failure.style),
                      static_cast<LoadFailure>(failure.kind),
                      failure.detail,
                      failure.system_error};
    }
    std::optional<Report> load(const std::string& path) const { return load(path.c_str()); }

    int rows() const noexcept { return shape().first; }
    // K: the number of inputs and of outputs.
    int cols() const noexcept { return shape().second; }

    // Sets raw input `index` (1..K); false when the slot holds no matrix, the
    // index is out of range, or the value does not normalise to a finite
    // number (a scale of 0.0, say), in which case the input keeps its value.
    bool set_input(int index, float value) const noexcept {
        return in_range(index) && TAVO_INPUT(slot_, static_cast<std::int16_t>(index), value) == 1;
    }

    // Sets inputs 1..values.size(), all or none. Throws std::out_of_range
    // when the slot has fewer inputs, std::domain_error naming the first
    // input that refused its value; either way no input changes.
    void set_inputs(std::span<const float> values) const { inputs_call(TAVO_INPUTS, values); }

    // Throws as set_inputs would for these values, but stores nothing.
    void check_inputs(std::span<const float> values) const {
        inputs_call(TAVO_CHECK_INPUTS, values);
    }

    // Output `index` (1..K); 0.0 while the slot holds no matrix.
    float output(int index) const {
        float value = 0.0f;
        if (!in_range(index) || TAVO_OUTPUT(slot_, static_cast<std::int16_t>(index), &value) != 1) {
            throw std::out_of_range("projector output " + std::to_string(index) +
                                    " is not in this slot");
        }
        return value;
    }

    // Outputs 1..out.size().
    void outputs(std::span<float> out) const {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = output(static_cast<int>(i) + 1);
    }

  private:
    // Numbers beyond 16 bits would wrap onto a valid one at the C interface.
    static bool in_range(int index) noexcept { return index >= INT16_MIN && index <= INT16_MAX; }

    // Calls TAVO_INPUTS or TAVO_CHECK_INPUTS for `values` and throws what
    // it refuses.
    template <class Call>
    void inputs_call(Call call, std::span<const float> values) const {
        if (values.empty()) return;
        if (values.size() > static_cast<std::size_t>(cols())) {
            throw std::out_of_range("projector slot has " + std::to_string(cols()) +
                                    " inputs, not " + std::to_string(values.size()));
        }
        std::int16_t refused = 0;
        if (call(slot_, static_cast<std::int16_t>(values.size()), values.data(), &refused) == 1) {
            return;
        }
        if (refused == 0) throw std::out_of_range("projector slot was reloaded meanwhile");
        throw std::domain_error("projector input " + std::to_string(refused) +
                                " does not normalise to a finite value");
    }

    std::pair<int, int> shape() const noexcept {
        std::int16_t rows = 0;
        std::int16_t cols = 0;
        TAVO_SHAPE(slot_, &rows, &cols);
        return {rows, cols};
    }

    std::int16_t slot_;
};

}  // namespace qor
