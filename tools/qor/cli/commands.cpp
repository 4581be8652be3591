#include "cli/commands.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/chart.hpp"
#include "cli/csv_writer.hpp"
#include "cli/demo_series.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/number.hpp"
#include "cli/price_reader.hpp"
#include "qor/projector.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

namespace qor::cli {

namespace {

constexpr std::string_view kAverageColumn = "average";
constexpr std::string_view kIndexColumn = "index";

struct BarValue {
    float value;
    bool has_value;  // the export gave a value of its own on this bar
};

constexpr std::size_t kListedKeysMax = 5;

ColumnRequest price_column(const std::string& column, const InputOptions& input) {
    ColumnRequest request;
    if (!column.empty()) request.columns.push_back(column);
    request.by = input.by;
    request.format = input.format;
    return request;
}

void pass_notes(const PriceReader& rows, const InputOptions& input) {
    if (!input.note) return;
    for (const auto& note : rows.notes()) input.note(note);
}

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

// One state per group key, made at the key's first row. Rows of one key
// usually come together, or keys in the same order date after date, so the
// last key and the one that followed it before are tried before the table.
template <class State>
class GroupStates {
  public:
    State& of(std::string_view key) {
        if (last_ != kNone) {
            if (keys_[last_] == key) return states_[last_];
            const std::size_t guess = next_[last_];
            if (guess != kNone && keys_[guess] == key) return states_[last_ = guess];
        }
        auto found = index_.find(key);
        if (found == index_.end()) {
            found = index_.emplace(std::string(key), states_.size()).first;
            keys_.emplace_back(key);
            next_.push_back(kNone);
            states_.emplace_back();
        }
        if (last_ != kNone) next_[last_] = found->second;
        last_ = found->second;
        return states_[last_];
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
    std::deque<State> states_;  // grows without moving the states
    std::vector<std::string> keys_;
    std::vector<std::size_t> next_;  // the group whose row came after one of this group's
    std::size_t last_ = kNone;
};

std::string shown(float v) {
    char text[kFloatTextMax];
    return std::string(text, format_float(text, v));
}

void write_value(CsvWriter& csv, float value, bool has_value, bool raw) {
    if (raw || (has_value && std::isfinite(value))) {
        csv.number(value);
    } else {
        csv.blank();
    }
}

void write_header(CsvWriter& csv, const PriceReader& rows) {
    for (const auto& name : rows.label_names()) csv.text(name);
    for (const auto& name : rows.value_names()) csv.text(name);
}

void write_labels(CsvWriter& csv, const PriceReader& rows) {
    for (std::size_t k = 0; k < rows.label_count(); ++k) csv.text(rows.label(k));
}

// Reads value k of the row and writes it back; a missing bar's cell is empty.
float copy_value(CsvWriter& csv, PriceReader& rows, std::size_t k) {
    const float value = rows.value(k);
    if (std::isnan(value) && rows.is_missing(k)) {
        csv.blank();
    } else {
        csv.number(value);
    }
    return value;
}

// One indicator over the price column, one State per group:
// step(state, price) gives each bar's value.
template <class State, class Step>
std::size_t run_indicator(std::istream& in, const std::string& source, std::ostream& out,
                          const std::string& column, const InputOptions& input,
                          std::string_view value_name, bool raw, Step step) {
    PriceReader rows(in, source, price_column(column, input));
    pass_notes(rows, input);
    CsvWriter csv(out);
    write_header(csv, rows);
    csv.text(value_name);
    csv.end_row();
    State single;
    GroupStates<State> groups;
    std::size_t count = 0;
    while (rows.next()) {
        State& state = rows.grouped() ? groups.of(rows.key()) : single;
        write_labels(csv, rows);
        const BarValue bar = step(state, copy_value(csv, rows, 0));
        write_value(csv, bar.value, bar.has_value, raw);
        csv.end_row();
        ++count;
    }
    csv.flush();
    return count;
}

std::string average_legend(float length, float phase) {
    return "adaptive average (length " + shown(length) + ", phase " + shown(phase) + ")";
}

std::string index_legend(float length) { return "RSI (length " + shown(length) + ")"; }

std::string chart_document(std::string title, std::vector<std::string> labels,
                           std::span<const float> prices, std::string price_name,
                           const ChartOptions& options, std::vector<float>& average,
                           std::vector<float>& index) {
    average.resize(prices.size());
    index.resize(prices.size());
    qor::vexa_series(prices, options.length, options.phase, average);
    qor::rsi_series(prices, options.rsi_length, index);
    ChartData chart;
    chart.title = std::move(title);
    chart.labels = std::move(labels);
    chart.price = prices;
    chart.average = average;
    chart.index = index;
    chart.price_name = std::move(price_name);
    chart.average_name = average_legend(options.length, options.phase);
    chart.index_name = index_legend(options.rsi_length);
    return chart_svg(chart);
}

// The rows of one group for the chart: the chosen key, or the only one.
class SymbolChoice {
  public:
    explicit SymbolChoice(std::string symbol) : symbol_(std::move(symbol)) {}

    bool keep(const PriceReader& rows) {
        if (!rows.grouped()) return true;
        const std::string_view key = rows.key();
        if (keys_.empty() || keys_.back() != key) {
            if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
                keys_.emplace_back(key);
            }
        }
        return symbol_.empty() || key == symbol_;
    }

    // Throws DataError when several keys came and none was chosen, or the
    // chosen one never came.
    void check(const PriceReader& rows) const {
        if (!symbol_.empty() && !rows.grouped()) {
            throw DataError(rows.source() +
                            ": --symbol needs a group key column, and the file has none; name it "
                            "with --by");
        }
        const bool found = std::find(keys_.begin(), keys_.end(), symbol_) != keys_.end();
        if (symbol_.empty() ? keys_.size() <= 1 : found) return;
        std::string listed;
        for (std::size_t k = 0; k < keys_.size() && k < kListedKeysMax; ++k) {
            listed += (k > 0 ? ", " : "") + keys_[k];
        }
        if (keys_.size() > kListedKeysMax) listed += ", ...";
        throw DataError(rows.source() + ": " +
                        (symbol_.empty() ? "the file holds " + std::to_string(keys_.size()) +
                                               " groups; choose one with --symbol"
                                         : "no group \"" + symbol_ + "\"") +
                        " (the keys are " + listed + ")");
    }

  private:
    std::string symbol_;
    std::vector<std::string> keys_;  // in order of appearance
};

std::string joined_labels(const PriceReader& rows) {
    std::string text;
    for (std::size_t k = 0; k < rows.label_count(); ++k) {
        if (k > 0) text.push_back(' ');
        text.append(rows.label(k));
    }
    return text;
}

}  // namespace

std::size_t run_vexa(std::istream& in, const std::string& source, std::ostream& out,
                     const VexaOptions& options) {
    return run_indicator<qor::Vexa>(in, source, out, options.column, options.input, kAverageColumn,
                                    options.raw, [&](qor::Vexa& average, float price) {
                                        const float value =
                                            average.update(price, options.length, options.phase);
                                        return BarValue{value, average.ready()};
                                    });
}

std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options) {
    return run_indicator<qor::Rsi>(in, source, out, options.column, options.input, kIndexColumn,
                                   options.raw, [&](qor::Rsi& index, float price) {
                                       const float value = index.update(price, options.length);
                                       return BarValue{value, index.ready()};
                                   });
}

namespace {

// Said once per file: a finite value the projector refused, as with a scale
// of 0 in the coefficient file, empties the outputs of its rows.
void note_refusal(const PriceReader& rows, const TavoOptions& options, std::size_t k, float value) {
    if (!options.input.note) return;
    options.input.note(rows.source() + ", line " + std::to_string(rows.line()) +
                       ": the projector refused input " + std::to_string(k + 1) + " (" +
                       rows.value_names()[k] + " = " + shown(value) + ") of " + options.coef +
                       ", as it does not normalise to a finite value; the outputs of rows with "
                       "a refused input are left empty");
}

}  // namespace

std::size_t run_tavo(std::istream& in, const std::string& source, std::ostream& out,
                     const TavoOptions& options) {
    const qor::Projector projector(static_cast<std::int16_t>(options.slot));
    if (auto report = projector.load(options.coef)) {
        // The library's text as it is, then which check failed or why the
        // file could not be opened.
        throw DataError(options.coef + ": " + report->text +
                        (report->detail.empty() ? "" : " (" + report->detail + ")"));
    }
    const int outputs = projector.cols();
    if (outputs < 1) throw DataError(options.coef + ": the matrix has no columns");

    ColumnRequest request{options.columns, options.columns.empty(), options.input.by,
                          options.input.format};
    PriceReader rows(in, source, request);
    pass_notes(rows, options.input);
    if (rows.value_count() > static_cast<std::size_t>(outputs)) {
        throw DataError(source + ": " + std::to_string(rows.value_count()) +
                        " input columns, but " + options.coef + " takes " +
                        std::to_string(outputs) + "; choose them with --columns");
    }
    CsvWriter csv(out);
    write_header(csv, rows);
    for (int m = 1; m <= outputs; ++m) csv.text("output" + std::to_string(m));
    csv.end_row();
    std::size_t count = 0;
    bool refusal_noted = options.raw;  // with raw, the outputs are written anyway
    while (rows.next()) {
        if (rows.grouped()) rows.key();  // an empty key is an error here as well
        write_labels(csv, rows);
        // The projector refuses an input that is empty, not finite or that
        // does not normalise to a finite value, and keeps the earlier one:
        // the outputs of such a row would be stale, so they stay empty.
        bool accepted = true;
        for (std::size_t k = 0; k < rows.value_count(); ++k) {
            const float value = copy_value(csv, rows, k);
            const bool taken = projector.set_input(static_cast<int>(k) + 1, value);
            accepted &= taken;
            if (!taken && !refusal_noted && std::isfinite(value)) {
                refusal_noted = true;
                note_refusal(rows, options, k, value);
            }
        }
        for (int m = 1; m <= outputs; ++m) {
            write_value(csv, projector.output(m), accepted, options.raw);
        }
        csv.end_row();
        ++count;
    }
    csv.flush();
    return count;
}

std::size_t run_chart(std::istream& in, const std::string& source, std::ostream& out,
                      const ChartOptions& options) {
    PriceReader rows(in, source, price_column(options.column, options.input));
    pass_notes(rows, options.input);
    std::vector<float> prices;
    std::vector<std::string> labels;
    SymbolChoice symbol(options.symbol);
    while (rows.next()) {
        if (!symbol.keep(rows)) continue;
        prices.push_back(rows.value(0));
        if (rows.label_count() > 0) labels.push_back(joined_labels(rows));
    }
    symbol.check(rows);
    std::vector<float> average;
    std::vector<float> index;
    out << chart_document(source, std::move(labels), prices, rows.value_names()[0], options,
                          average, index);
    return prices.size();
}

void run_demo(const std::filesystem::path& dir, std::ostream& report) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw DataError("cannot create " + dir.string() + ": " + error.message());

    const DemoSeries series = demo_series();
    const ChartOptions options;
    std::vector<float> average;
    std::vector<float> index;
    const std::string svg = chart_document("QOR demo: built-in daily series", series.dates,
                                           series.prices, "price", options, average, index);

    const std::filesystem::path csv_path = dir / "demo.csv";
    const std::filesystem::path svg_path = dir / "demo.svg";
    write_output(csv_path.string(), [&](std::ostream& out) {
        CsvWriter csv(out);
        for (const auto name : {"date", "price", "average", "index"}) csv.text(name);
        csv.end_row();
        for (std::size_t i = 0; i < series.prices.size(); ++i) {
            csv.text(series.dates[i]);
            csv.number(series.prices[i]);
            write_value(csv, average[i], true, false);
            write_value(csv, index[i], true, false);
            csv.end_row();
        }
        csv.flush();
    });
    write_output(svg_path.string(), [&](std::ostream& out) { out << svg; });

    const std::size_t last = series.prices.size() - 1;
    report << "qor demo: " << series.prices.size() << " daily bars of the built-in series, "
           << series.dates.front() << " to " << series.dates[last] << "\n"
           << "last bar " << series.dates[last] << ": price " << shown(series.prices[last])
           << ", adaptive average " << shown(average[last]) << " (length " << shown(options.length)
           << ", phase " << shown(options.phase) << "), RSI " << shown(index[last]) << " (length "
           << shown(options.rsi_length) << ")\n"
           << "wrote " << csv_path.string() << "\n"
           << "wrote " << svg_path.string() << "\n";
}

}  // namespace qor::cli
