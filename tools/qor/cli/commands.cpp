#include "cli/commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/chart.hpp"
#include "cli/chart_html.hpp"
#include "cli/csv_writer.hpp"
#include "cli/dates.hpp"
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

// Numbers the keys of a file in the order they first come. Lookups hash, so
// a row costs the same however many keys came before it.
class KeyTable {
  public:
    // The key's number; `added` tells whether it is new.
    std::size_t number(std::string_view key, bool& added) {
        auto found = index_.find(key);
        added = found == index_.end();
        if (added) {
            found = index_.emplace(std::string(key), keys_.size()).first;
            keys_.emplace_back(key);
        }
        return found->second;
    }
    std::size_t size() const noexcept { return keys_.size(); }
    const std::string& key(std::size_t number) const noexcept { return keys_[number]; }

  private:
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
    std::vector<std::string> keys_;
};

// One state per group key, made at the key's first row. Rows of one key
// usually come together, or keys in the same order date after date, so the
// last key and the one that followed it before are tried before the table.
template <class State>
class GroupStates {
  public:
    State& of(std::string_view key) {
        if (last_ != kNone) {
            if (keys_.key(last_) == key) return states_[last_];
            const std::size_t guess = next_[last_];
            if (guess != kNone && keys_.key(guess) == key) return states_[last_ = guess];
        }
        bool added = false;
        const std::size_t found = keys_.number(key, added);
        if (added) {
            next_.push_back(kNone);
            states_.emplace_back();
        }
        if (last_ != kNone) next_[last_] = found;
        last_ = found;
        return states_[last_];
    }

    template <class Visit>
    void for_each(Visit visit) {
        for (State& state : states_) visit(state);
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    KeyTable keys_;
    std::deque<State> states_;       // grows without moving the states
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

// A missing bar's cell is empty, whichever way the file wrote it (empty,
// NA, nan, inf, ...).
void write_price(CsvWriter& csv, float price) {
    if (std::isfinite(price)) {
        csv.number(price);
    } else {
        csv.blank();
    }
}

// Reads value k of the row and writes it back.
float copy_value(CsvWriter& csv, PriceReader& rows, std::size_t k) {
    const float value = rows.value(k);
    write_price(csv, value);
    return value;
}

// The chart's time axis and the rows' order: the row's date and time cells,
// not its group key, into `text`.
void join_dates(const PriceReader& rows, std::string& text) {
    text.clear();
    for (std::size_t k = 0; k < rows.label_count(); ++k) {
        if (rows.is_key_label(k)) continue;
        if (!text.empty()) text.push_back(' ');
        text.append(rows.label(k));
    }
}

std::string joined_dates(const PriceReader& rows) {
    std::string text;
    join_dates(rows, text);
    return text;
}

bool has_dates(const PriceReader& rows) {
    for (std::size_t k = 0; k < rows.label_count(); ++k) {
        if (!rows.is_key_label(k)) return true;
    }
    return false;
}

// Whether the rows' order is read from their dates: unless --order file
// says to take the file as it is, when the first row's dates are dates.
std::optional<DateOrder> date_order(const PriceReader& rows, const InputOptions& input) {
    if (input.file_order || !has_dates(rows) || !DateOrder::readable(joined_dates(rows))) {
        return std::nullopt;
    }
    return DateOrder(rows.source());
}

void note_newest_first(const PriceReader& rows, const InputOptions& input) {
    if (!input.note) return;
    input.note(rows.source() +
               ": the dates run newest first; the indicators ran over the bars oldest first, "
               "and the rows are written in the file's order");
}

// A group: its indicator state, the order of its dates and its rows that
// wait for that order to be known.
template <class State>
struct Group {
    State state;
    GroupOrder order;
    std::vector<std::size_t> waiting;  // numbers of rows in the queue, in file order
};

// A row held until its group's order is known and the rows above it are out.
struct HeldRow {
    std::vector<std::string> labels;
    float price;
    std::vector<BarValue> bars{};  // one per value column
    bool done = false;
};

// Rows numbered in file order; the done ones at the front go out.
class RowQueue {
  public:
    bool empty() const noexcept { return rows_.empty(); }
    std::size_t push(HeldRow row) {
        rows_.push_back(std::move(row));
        return first_ + rows_.size() - 1;
    }
    HeldRow& at(std::size_t number) { return rows_[number - first_]; }

    template <class Write>
    void flush(Write write) {
        while (!rows_.empty() && rows_.front().done) {
            write(rows_.front());
            rows_.pop_front();
            ++first_;
        }
    }

  private:
    std::deque<HeldRow> rows_;
    std::size_t first_ = 0;  // the number of the front row
};

// One indicator over the price column, a column per setting (value_names),
// one State per group: step(state, price) gives each bar's values, one per
// column. The bars of a group run oldest first: a group whose dates run
// newest first is held and run from its last row, and every row is written
// in the file's order.
template <class State, class Step>
std::size_t run_indicator(std::istream& in, const std::string& source, std::ostream& out,
                          const std::string& column, const InputOptions& input,
                          const std::vector<std::string>& value_names, bool raw, Step step) {
    PriceReader rows(in, source, price_column(column, input));
    pass_notes(rows, input);
    CsvWriter csv(out);
    write_header(csv, rows);
    for (const std::string& name : value_names) csv.text(name);
    csv.end_row();
    const auto write_values = [&](const std::vector<BarValue>& bars) {
        for (const BarValue& bar : bars) write_value(csv, bar.value, bar.has_value, raw);
    };
    std::optional<DateOrder> order = date_order(rows, input);
    Group<State> single;
    GroupStates<Group<State>> groups;
    RowQueue queue;
    const auto compute = [&](Group<State>& group, std::size_t number) {
        HeldRow& row = queue.at(number);
        row.bars = step(group.state, row.price);
        row.done = true;
    };
    const auto write_held = [&](const HeldRow& row) {
        for (const auto& label : row.labels) csv.text(label);
        write_price(csv, row.price);
        write_values(row.bars);
        csv.end_row();
    };
    std::size_t count = 0;
    std::string dates;
    while (rows.next()) {
        Group<State>& group = rows.grouped() ? groups.of(rows.key()) : single;
        ++count;
        if (order) join_dates(rows, dates);
        const Direction direction =
            order ? order->step(group.order, dates, rows.line()) : Direction::oldest_first;
        if (queue.empty() && direction == Direction::oldest_first && group.waiting.empty()) {
            write_labels(csv, rows);
            const float price = rows.value(0);
            write_price(csv, price);
            write_values(step(group.state, price));
            csv.end_row();
            continue;
        }
        HeldRow row{{}, rows.value(0)};
        for (std::size_t k = 0; k < rows.label_count(); ++k) row.labels.emplace_back(rows.label(k));
        group.waiting.push_back(queue.push(std::move(row)));
        if (direction == Direction::oldest_first) {
            for (const std::size_t number : group.waiting) compute(group, number);
            group.waiting.clear();
            queue.flush(write_held);
        }
    }
    bool newest_first = false;
    const auto finish = [&](Group<State>& group) {
        // A group whose order never showed (one date, or all alike) runs as it stands.
        newest_first |= group.order.direction == Direction::newest_first;
        if (group.order.direction == Direction::newest_first) {
            std::reverse(group.waiting.begin(), group.waiting.end());
        }
        for (const std::size_t number : group.waiting) compute(group, number);
        group.waiting.clear();
    };
    finish(single);
    groups.for_each(finish);
    queue.flush(write_held);
    csv.flush();
    if (newest_first) note_newest_first(rows, input);
    return count;
}

// The settings of a grid, every value of the first list with every value of
// the second, the first list first; one column name each: the plain name for
// a single setting, else the name with each listed parameter and its value
// ("index_length_5", "average_length_5_phase_50").
struct GridColumn {
    float first;
    float second;
    std::string name;
};

std::vector<GridColumn> grid_columns(std::string_view value_name, float first,
                                     const std::vector<float>& firsts, std::string_view first_name,
                                     float second, const std::vector<float>& seconds,
                                     std::string_view second_name) {
    const std::vector<float> a = firsts.empty() ? std::vector<float>{first} : firsts;
    const std::vector<float> b = seconds.empty() ? std::vector<float>{second} : seconds;
    std::vector<GridColumn> columns;
    for (const float x : a) {
        for (const float y : b) {
            // Appended piece by piece: GCC 12 warns falsely on `+` chains here at -O3.
            std::string name(value_name);
            const auto label = [&](std::string_view parameter, float v) {
                name.append("_").append(parameter).append("_").append(shown(v));
            };
            if (!firsts.empty()) label(first_name, x);
            if (!seconds.empty()) label(second_name, y);
            columns.push_back({x, y, a.size() * b.size() == 1 ? std::string(value_name) : name});
        }
    }
    return columns;
}

std::vector<std::string> names_of(const std::vector<GridColumn>& columns) {
    std::vector<std::string> names;
    for (const GridColumn& c : columns) names.push_back(c.name);
    return names;
}

// Each bar's values of a grid's indicators, one per column, the indicators
// made on a group's first bar.
template <class Indicator, class Update>
std::vector<BarValue> grid_step(std::vector<Indicator>& indicators,
                                const std::vector<GridColumn>& grid, float price, Update update) {
    if (indicators.empty()) indicators.resize(grid.size());
    std::vector<BarValue> bars;
    bars.reserve(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const float value = update(indicators[k], price, grid[k]);
        bars.push_back({value, indicators[k].ready()});
    }
    return bars;
}

std::string average_legend(float length, float phase) {
    return "adaptive average (length " + shown(length) + ", phase " + shown(phase) + ")";
}

std::string index_legend(float length) { return "RSI (length " + shown(length) + ")"; }

struct AverageSetting {
    float length;
    float phase;
};

// The lines of a chart and the indicators that feed them, bar by bar: the
// price, one average per setting, one index per setting.
class ChartRun {
  public:
    ChartRun(const ChartOptions& options, std::string title, std::string price_name, bool dated) {
        std::vector<AverageSetting> averages{{options.length, options.phase}};
        std::vector<float> index_lengths{options.rsi_length};
        const auto& values = options.compare.values;
        switch (options.compare.parameter) {
            case Compared::none:
                break;
            case Compared::length:
                averages.clear();
                for (const float v : values) averages.push_back({v, options.phase});
                break;
            case Compared::phase:
                averages.clear();
                for (const float v : values) averages.push_back({options.length, v});
                break;
            case Compared::rsi_length:
                index_lengths = values;
                break;
        }
        chart_.title = std::move(title);
        chart_.dated = dated;
        chart_.log_prices = options.log;
        chart_.series.push_back({SeriesKind::price, std::move(price_name)});
        for (const AverageSetting& a : averages) {
            chart_.series.push_back({SeriesKind::average, average_legend(a.length, a.phase)});
        }
        for (const float length : index_lengths) {
            chart_.series.push_back({SeriesKind::index, index_legend(length)});
        }
        settings_ = std::move(averages);
        index_lengths_ = std::move(index_lengths);
        averages_.resize(settings_.size());
        indexes_.resize(index_lengths_.size());
        values_.resize(chart_.series.size());
    }

    // Runs every indicator on the bar; draws it when `drawn`.
    void add(float price, std::string_view label, bool drawn) {
        std::size_t k = 0;
        values_[k++] = price;
        for (std::size_t a = 0; a < averages_.size(); ++a) {
            const float v = averages_[a].update(price, settings_[a].length, settings_[a].phase);
            values_[k++] = front::shown_value(v, averages_[a].ready(), false);
        }
        for (std::size_t i = 0; i < indexes_.size(); ++i) {
            const float v = indexes_[i].update(price, index_lengths_[i]);
            values_[k++] = front::shown_value(v, indexes_[i].ready(), false);
        }
        if (!drawn) return;
        for (std::size_t s = 0; s < values_.size(); ++s) chart_.series[s].line.add(values_[s]);
        if (chart_.dated) chart_.labels.add(label);
    }

    // The latest bar's values in the order of the series: the price, the
    // averages, the indexes; NaN where a line has no value.
    std::span<const float> values() const noexcept { return values_; }
    std::uint64_t bars() const noexcept { return chart_.series[0].line.bars(); }

    // A log axis shows values above 0 only.
    void check_log_axis() const {
        if (!chart_.log_prices) return;
        for (const ChartSeries& s : chart_.series) {
            if (s.kind == SeriesKind::index || s.line.empty() || s.line.lowest() > 0.0) continue;
            throw DataError("--log needs values above 0, but the " + s.name + " goes down to " +
                            shown(static_cast<float>(s.line.lowest())));
        }
    }

    std::string svg() const { return chart_svg(chart_); }
    const ChartData& data() const noexcept { return chart_; }

  private:
    ChartData chart_;
    std::vector<AverageSetting> settings_;
    std::vector<float> index_lengths_;
    std::vector<qor::Vexa> averages_;
    std::vector<qor::Rsi> indexes_;
    std::vector<float> values_;
};

// The rows of one group for the chart: the chosen key, or the only one.
class SymbolChoice {
  public:
    explicit SymbolChoice(std::string symbol) : symbol_(std::move(symbol)) {}

    bool keep(const PriceReader& rows) {
        if (!rows.grouped()) return true;
        const std::string_view key = rows.key();
        if (keys_.size() == 0 || keys_.key(last_) != key) {
            bool added = false;
            last_ = keys_.number(key, added);
        }
        if (symbol_.empty()) return true;
        found_ |= key == symbol_;
        return key == symbol_;
    }

    // Several keys came and none is chosen: the file holds no one series.
    bool several_unchosen() const noexcept { return symbol_.empty() && keys_.size() > 1; }

    // Throws DataError when several keys came and none was chosen, or the
    // chosen one never came.
    void check(const PriceReader& rows) const {
        if (!symbol_.empty() && !rows.grouped()) {
            throw DataError(rows.source() +
                            ": --symbol needs a group key column, and the file has none; name it "
                            "with --by");
        }
        if (symbol_.empty() ? keys_.size() <= 1 : found_) return;
        std::string listed;
        for (std::size_t k = 0; k < keys_.size() && k < kListedKeysMax; ++k) {
            listed += (k > 0 ? ", " : "") + printable(keys_.key(k));
        }
        if (keys_.size() > kListedKeysMax) listed += ", ...";
        throw DataError(rows.source() + ": " +
                        (symbol_.empty() ? "the file holds " + std::to_string(keys_.size()) +
                                               " groups; choose one with --symbol"
                                         : "no group \"" + printable(symbol_) + "\"") +
                        " (the keys are " + listed + ")");
    }

  private:
    std::string symbol_;
    KeyTable keys_;
    std::size_t last_ = 0;  // the number of the latest row's key
    bool found_ = false;
};

}  // namespace

std::size_t run_vexa(std::istream& in, const std::string& source, std::ostream& out,
                     const VexaOptions& options) {
    const std::vector<GridColumn> grid =
        grid_columns(kAverageColumn, options.length, options.lengths, "length", options.phase,
                     options.phases, "phase");
    return run_indicator<std::vector<qor::Vexa>>(
        in, source, out, options.column, options.input, names_of(grid), options.raw,
        [&](std::vector<qor::Vexa>& averages, float price) {
            return grid_step(averages, grid, price, [](qor::Vexa& a, float p, const GridColumn& c) {
                return a.update(p, c.first, c.second);
            });
        });
}

std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options) {
    const std::vector<GridColumn> grid =
        grid_columns(kIndexColumn, options.length, options.lengths, "length", 0.0f, {}, "");
    return run_indicator<std::vector<qor::Rsi>>(
        in, source, out, options.column, options.input, names_of(grid), options.raw,
        [&](std::vector<qor::Rsi>& indexes, float price) {
            return grid_step(indexes, grid, price, [](qor::Rsi& r, float p, const GridColumn& c) {
                return r.update(p, c.first);
            });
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
    ChartReader reader(in, source, price_column(options.column, options.input), options.html);
    PriceReader& rows = reader.rows();
    std::optional<HtmlChart> html;
    if (options.html) html.emplace(reader.columns());
    pass_notes(rows, options.input);
    const bool dated = has_dates(rows);
    const DateRange& dates = options.dates;
    if (dates.bounded() && !dated) {
        throw DataError(source +
                        ": --from and --to choose rows by their date, but no column "
                        "holds dates (name it date, time, datetime or timestamp)");
    }
    ChartRun chart(options, options.title.empty() ? source : options.title, rows.value_names()[0],
                   dated);
    std::size_t count = 0;
    std::string first_date;
    std::string last_date;
    SymbolChoice symbol(options.symbol);
    // The bars go to the chart oldest first: those of a group whose order is
    // not known yet, or runs newest first, wait.
    std::optional<DateOrder> order = date_order(rows, options.input);
    GroupOrder group_order;
    struct HeldBar {
        float price;
        std::string label;
        bool drawn;
        Candle candle;  // for the HTML chart
    };
    std::vector<HeldBar> waiting;
    const auto add = [&](float price, const std::string& label, bool drawn, const Candle& candle) {
        chart.add(price, label, drawn);
        if (html && drawn) html->add(candle, chart.values(), label);
    };
    while (rows.next()) {
        if (!symbol.keep(rows)) continue;
        ++count;
        const std::string label = dated ? joined_dates(rows) : std::string();
        bool drawn = true;
        if (dates.bounded()) {
            const auto key = date_key(label);
            if (!key) {
                throw DataError(source + ", line " + std::to_string(rows.line()) + ": \"" +
                                printable(label.substr(0, 40)) +
                                "\" is not a date (YYYY-MM-DD, with a time or not), which "
                                "--from and --to need");
            }
            if (first_date.empty()) first_date = label;
            last_date = label;
            drawn = dates.contains(*key);
        }
        const Candle candle = reader.columns().read(rows);
        // Several groups and none chosen is an error at the end, which a
        // check of their dates as one series must not come before.
        const Direction direction = order && !symbol.several_unchosen()
                                        ? order->step(group_order, label, rows.line())
                                        : Direction::oldest_first;
        if (direction == Direction::oldest_first && waiting.empty()) {
            add(rows.value(0), label, drawn, candle);
            continue;
        }
        waiting.push_back({rows.value(0), label, drawn, candle});
        if (direction != Direction::oldest_first) continue;
        for (const HeldBar& bar : waiting) add(bar.price, bar.label, bar.drawn, bar.candle);
        waiting.clear();
    }
    symbol.check(rows);
    if (group_order.direction == Direction::newest_first) {
        std::reverse(waiting.begin(), waiting.end());
        std::swap(first_date, last_date);
        note_newest_first(rows, options.input);
    }
    for (const HeldBar& bar : waiting) add(bar.price, bar.label, bar.drawn, bar.candle);
    if (dates.bounded() && chart.bars() == 0) {
        throw DataError(source + ": no row lies within the dates asked for (the rows run from " +
                        first_date + " to " + last_date + ")");
    }
    chart.check_log_axis();
    out << (html ? html->document(chart.data()) : chart.svg());
    return count;
}

void run_demo(const std::filesystem::path& dir, std::ostream& report) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw DataError("cannot create " + dir.string() + ": " + error.message());

    const DemoSeries series = demo_series();
    const ChartOptions options;
    ChartRun chart(options, "QOR demo: built-in daily series", "price", true);
    std::vector<float> average;
    std::vector<float> index;
    for (std::size_t i = 0; i < series.prices.size(); ++i) {
        chart.add(series.prices[i], series.dates[i], true);
        average.push_back(chart.values()[1]);
        index.push_back(chart.values()[2]);
    }
    const std::string svg = chart.svg();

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
