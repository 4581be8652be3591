// One series run over its bars, the loop that every function running whole
// series shares (qor::vexa_series, qor::rsi_series, the many-series runner,
// the Python binding), and the value it shows for each bar.
//
//   qor::Rsi index;
//   qor::front::run_bars(index, prices, out, 0, prices.size(), false,
//                        qor::front::Constant{14.0f});
#pragma once

#include <cstddef>
#include <limits>

namespace qor::front {

// What a series function shows for one bar: with raw, exactly what the export
// returned; otherwise the value when the series had a value of its own (ready
// after the bar), else NaN.
inline float shown_value(float value, bool ready, bool raw) noexcept {
    return raw || ready ? value : std::numeric_limits<float>::quiet_NaN();
}

// A parameter that has one value on every bar.
struct Constant {
    float value;

    float operator[](std::size_t) const noexcept { return value; }
};

// Runs bars [first, end) of one series: bar b's price, rounded to float once
// (a double price as a host passes it), and its parameters params[b]... go
// through series.update, and out[b] takes what the bar shows. The prices,
// out and each parameter are anything indexed by bar.
template <class Series, class Prices, class Out, class... Params>
void run_bars(Series& series, const Prices& prices, const Out& out, std::size_t first,
              std::size_t end, bool raw, const Params&... params) {
    for (std::size_t b = first; b < end; ++b) {
        const float value = series.update(static_cast<float>(prices[b]), params[b]...);
        out[b] = shown_value(value, series.ready(), raw);
    }
}

}  // namespace qor::front
