// The built-in price series of the demo: a seeded random walk of daily bars,
// generated here so that the demo needs no download and gives the same bars
// on every machine.
#pragma once

#include <string>
#include <vector>

namespace qor::cli {

struct DemoSeries {
    std::vector<std::string> dates;  // business days, YYYY-MM-DD
    std::vector<float> prices;       // closing prices in cents
};

// About four years of bars: calm and volatile stretches in turn, a rising
// trend that turns into a falling one, so that the average's adaptation shows.
DemoSeries demo_series();

}  // namespace qor::cli
