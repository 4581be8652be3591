// The work of each subcommand, apart from argument parsing. Each reads a
// price file from a stream and writes CSV or SVG to a stream, so tests and
// benchmarks run them in memory; each returns the number of rows it read
// and throws DataError (or UsageError) on input it cannot use.
//
// The bars of each group run oldest first: a group whose dates run newest
// first is run from its last row (noted once), dates that turn back are a
// DataError, and InputOptions::file_order takes the rows as they stand.
//
// CSV output has one row per input row, in input order: the date or time
// cells and the group key if any, the value cells as read, then the
// indicator's values. Bars without a value of their own (warm-up, skipped
// prices) are empty cells unless `raw` is set, which writes exactly what each
// export returned. A file with a group key column runs one series per key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/chart_options.hpp"
#include "cli/number.hpp"
#include "cli/options.hpp"

namespace qor::cli {

// How the input is read, for every subcommand that reads a price file.
struct InputOptions {
    std::string by;                      // group key column, "none", or empty: symbol/ticker/code
    std::optional<NumberFormat> format;  // none: plain numbers and the forms detected safely
    // Take the rows in the file's order as the bars' order, rather than
    // oldest first by their dates (--order file).
    bool file_order = false;
    // The input arrives while the tool runs (a pipe, a followed file):
    // each row is written out, and flushed, as soon as it is computed.
    bool live = false;
    // A row whose date and time equal the previous row's of its group is
    // the same bar, still forming: it is written with the value the bar
    // would have if it closed there, and the bar enters the indicators once,
    // at its last row (--ticks). The rows then run oldest first.
    bool ticks = false;
    // Gets each note a user should see (which column was read, inputs the
    // projector refused); none: notes are dropped.
    std::function<void(const std::string&)> note;
};

struct VexaOptions {
    float length = 14.0f;
    float phase = 0.0f;
    std::string column;  // name or 1-based number; empty: the default price column
    bool raw = false;
    InputOptions input;
    // A grid, in place of length or phase where not empty: a column per
    // setting, every length with every phase, lengths first.
    std::vector<float> lengths;
    std::vector<float> phases;
};

struct RsiOptions {
    float length = 14.0f;
    std::string column;
    bool raw = false;
    InputOptions input;
    std::vector<float> lengths;  // a grid, in place of length where not empty: a column each
};

// The projector of qor run: a coefficient file in a slot, fed a row's
// columns as inputs 1..k, as qor tavo feeds them.
struct ProjectorSetting {
    std::string coef;                  // coefficient file
    int slot = 1;                      // 1 to 10
    std::vector<std::string> columns;  // inputs 1..k; empty: every numeric column
};

// Several indicators over one read of the file (qor run).
struct RunOptions {
    std::vector<AverageSetting> averages;
    std::vector<float> index_lengths;
    std::string column;
    bool raw = false;
    InputOptions input;
    std::optional<ProjectorSetting> projector{};  // with outputs output1..K after the indicators
};

struct TavoOptions {
    std::string coef;                  // coefficient file
    int slot = 1;                      // 1 to 10
    std::vector<std::string> columns;  // inputs 1..k; empty: every numeric column
    bool raw = false;
    InputOptions input;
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
    InputOptions input;
    std::string symbol;  // the group to draw; needed when the file holds several
    bool html = false;   // the interactive HTML page (chart_html.hpp) instead of the SVG
};

std::size_t run_vexa(std::istream& in, const std::string& source, std::ostream& out,
                     const VexaOptions& options);
std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options);
// Every indicator of the options over the price column, in one read: the
// rows' cells (labels, the price, then the other columns as written), then
// one column per indicator named after its settings (average_length_14,
// average_length_50_phase_50, index_length_14), averages first, then the
// projector's outputs (output1..K). Each column equals the single command's
// output with the same settings. Throws UsageError for no indicator or one
// setting given twice.
std::size_t run_many(std::istream& in, const std::string& source, std::ostream& out,
                     const RunOptions& options);
// Loads the coefficient file into the slot, feeds each row's columns as its
// inputs and writes every output; a row with an input the projector refuses
// (empty, not finite, or not normalising to a finite value) gets empty
// outputs unless `raw` is set, and the first such row is noted. Groups share
// the slot: the key is passed through, and each row's outputs depend on that
// row alone (with `raw`, a refused input keeps the file's previous row's).
std::size_t run_tavo(std::istream& in, const std::string& source, std::ostream& out,
                     const TavoOptions& options);
// Writes the SVG chart of the price column. The indicators run over every
// row, oldest first; the chart shows the rows within the dates. Output, and
// memory for rows listed oldest first, are bounded by the chart's width,
// not the number of rows.
std::size_t run_chart(std::istream& in, const std::string& source, std::ostream& out,
                      const ChartOptions& options);

// Writes dir/demo.csv and dir/demo.svg for the built-in series (creating
// dir if needed) and a short summary to `report`.
void run_demo(const std::filesystem::path& dir, std::ostream& report);

}  // namespace qor::cli
