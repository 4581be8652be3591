// The work of each subcommand, apart from argument parsing. Each reads a
// price file from a stream and writes CSV or SVG to a stream, so tests and
// benchmarks run them in memory; each returns the number of rows it read
// and throws DataError (or UsageError) on input it cannot use.
//
// CSV output has one row per input row: the date or time cells if any, the
// value cells as read, then the indicator's values. Bars without a value of
// their own (warm-up, skipped prices) are empty cells unless `raw` is set,
// which writes exactly what each export returned.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/chart_options.hpp"

namespace qor::cli {

struct VexaOptions {
    float length = 14.0f;
    float phase = 0.0f;
    std::string column;  // name or 1-based number; empty: the default price column
    bool raw = false;
};

struct RsiOptions {
    float length = 14.0f;
    std::string column;
    bool raw = false;
};

struct TavoOptions {
    std::string coef;                  // coefficient file
    int slot = 1;                      // 1 to 10
    std::vector<std::string> columns;  // inputs 1..k; empty: every numeric column
    bool raw = false;
};

struct ChartOptions {
    float length = 14.0f;
    float phase = 0.0f;
    float rsi_length = 14.0f;
    std::string column;
    std::string title;   // empty: the file's name
    bool log = false;    // logarithmic price axis
    DateRange dates;     // rows drawn, by the date column; unbounded: all
    Comparison compare;  // one line per setting of this parameter
};

std::size_t run_vexa(std::istream& in, const std::string& source, std::ostream& out,
                     const VexaOptions& options);
std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options);
// Loads the coefficient file into the slot, feeds each row's columns as its
// inputs and writes every output; a row with an input the projector refuses
// (empty, not finite, or not normalising to a finite value) gets empty
// outputs unless `raw` is set.
std::size_t run_tavo(std::istream& in, const std::string& source, std::ostream& out,
                     const TavoOptions& options);
// Writes the SVG chart of the price column. The indicators run over every
// row; the chart shows the rows within the dates. Memory and output are
// bounded by the chart's width, not the number of rows.
std::size_t run_chart(std::istream& in, const std::string& source, std::ostream& out,
                      const ChartOptions& options);

// Writes dir/demo.csv and dir/demo.svg for the built-in series (creating
// dir if needed) and a short summary to `report`.
void run_demo(const std::filesystem::path& dir, std::ostream& report);

}  // namespace qor::cli
