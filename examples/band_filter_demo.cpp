// Feeds a built-in series through the volatility band filter and prints
// each sample with the band mean it gives.
#include <cmath>
#include <cstdio>

#include "vexa/band_filter.hpp"

int main() {
    qor::BandFilter filter;
    constexpr int kSamples = 200;
    for (int i = 1; i <= kSamples; ++i) {
        // A slow swing with a burst of volatility in the middle.
        const double swing = 1.0 + 0.5 * std::sin(i / 15.0);
        const double burst = (i > 90 && i < 120) ? 3.0 * std::fabs(std::sin(i * 1.7)) : 0.0;
        const auto sample = static_cast<float>(swing + burst);
        std::printf("%4d %10.6f %10.6f\n", i, static_cast<double>(sample),
                    static_cast<double>(filter.update(sample)));
    }
}
