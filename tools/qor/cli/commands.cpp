#include "cli/commands.hpp"

#include <algorithm>
#include <cctype>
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
    // With ticks: the bar still forming, its dates and latest price.
    bool bar_open = false;
    std::string bar_dates;
    float bar_price = 0.0f;
};

// With ticks, the row's bar: a new time commits the group's forming bar to
// its state, and the row's values are those of a copy of the state that
// takes the row's price, as the fronts' peek gives them.
template <class State, class Step>
void step_tick(Group<State>& group, const std::string& dates, float price, std::span<BarValue> bars,
               Step& step) {
    const bool same_bar = group.bar_open && group.bar_dates == dates;
    if (group.bar_open && !same_bar) step(group.state, group.bar_price, bars);
    if (!same_bar) group.bar_dates = dates;
    group.bar_open = true;
    group.bar_price = price;
    State peek = group.state;
    step(peek, price, bars);
}

// A row held until its group's order is known and the rows above it are out.
struct HeldRow {
    std::vector<std::string> labels;
    std::vector<std::string> others;
    float price;
    std::vector<BarValue> bars;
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

BarValue average_bar(qor::Vexa& average, float price, const AverageSetting& setting) {
    const float value = average.update(price, setting.length, setting.phase);
    return BarValue{value, average.ready()};
}

BarValue index_bar(qor::Rsi& index, float price, float length) {
    const float value = index.update(price, length);
    return BarValue{value, index.ready()};
}

// What run_indicators writes after the rows' cells: one column per name,
// and whether the other columns of the file are passed through.
struct ValueColumns {
    std::vector<std::string> names;
    bool pass_others = false;
};

// Columns of run_indicators that come from each row alone, after those of
// the groups' states: none here.
struct NoRowColumns {
    void ask(ColumnRequest&) const noexcept {}
    void opened(const PriceReader&) const noexcept {}
    std::size_t columns() const noexcept { return 0; }
    void operator()(PriceReader&, std::span<BarValue>) const noexcept {}
};

// The price and the other columns in the file's order.
template <class Other>
void write_price_and_others(CsvWriter& csv, const PriceReader& rows, float price, Other other) {
    const std::size_t before = rows.others_before_value();
    for (std::size_t k = 0; k < before; ++k) csv.text(other(k));
    write_price(csv, price);
    for (std::size_t k = before; k < rows.other_count(); ++k) csv.text(other(k));
}

void write_values(CsvWriter& csv, std::span<const BarValue> bars, bool raw) {
    for (const BarValue& bar : bars) write_value(csv, bar.value, bar.has_value, raw);
}

// Indicators over the price column, one State per group: step(state, price,
// bars) gives each bar's values, one per column. The bars of a group run
// oldest first: a group whose dates run newest first is held and run from
// its last row, and every row is written in the file's order. The last
// columns, row_step's, are each row's own, computed as the row is read, in
// the file's order.
template <class State, class Step, class RowStep = NoRowColumns>
std::size_t run_indicators(std::istream& in, const std::string& source, std::ostream& out,
                           const std::string& column, const InputOptions& input,
                           const ValueColumns& columns, bool raw, Step step,
                           RowStep row_step = {}) {
    ColumnRequest request = price_column(column, input);
    request.pass_others = columns.pass_others;
    row_step.ask(request);
    PriceReader rows(in, source, request);
    pass_notes(rows, input);
    row_step.opened(rows);
    const std::size_t state_columns = columns.names.size() - row_step.columns();
    CsvWriter csv(out, input.live);
    for (const auto& name : rows.label_names()) csv.text(name);
    const auto others = rows.other_names();
    const std::size_t before = rows.others_before_value();
    for (std::size_t k = 0; k < before; ++k) csv.text(others[k]);
    csv.text(rows.value_names()[0]);
    for (std::size_t k = before; k < others.size(); ++k) csv.text(others[k]);
    for (const auto& name : columns.names) csv.text(name);
    csv.end_row();
    if (input.ticks && !has_dates(rows)) {
        throw DataError(source +
                        ": --ticks tells bars apart by their date and time, but no column holds "
                        "them (name it date, time, datetime or timestamp)");
    }
    std::optional<DateOrder> order = date_order(rows, input);
    Group<State> single;
    GroupStates<Group<State>> groups;
    RowQueue queue;
    std::vector<BarValue> bars(columns.names.size());
    const std::span<BarValue> state_bars = std::span<BarValue>(bars).first(state_columns);
    const auto compute = [&](Group<State>& group, std::size_t number) {
        HeldRow& row = queue.at(number);
        step(group.state, row.price, std::span<BarValue>(row.bars).first(state_columns));
        row.done = true;
    };
    const auto write_held = [&](const HeldRow& row) {
        for (const auto& label : row.labels) csv.text(label);
        write_price_and_others(csv, rows, row.price,
                               [&](std::size_t k) -> std::string_view { return row.others[k]; });
        write_values(csv, row.bars, raw);
        csv.end_row();
    };
    std::size_t count = 0;
    std::string dates;
    while (rows.next()) {
        Group<State>& group = rows.grouped() ? groups.of(rows.key()) : single;
        ++count;
        row_step(rows, std::span<BarValue>(bars).subspan(state_columns));
        // A live feed comes oldest first, as do ticks: the rows go out
        // without waiting for a second date to show the order.
        const bool oldest_first = input.live || input.ticks;
        if (oldest_first && group.order.last_line == 0) {
            group.order.direction = Direction::oldest_first;
        }
        if (order || input.ticks) join_dates(rows, dates);
        const Direction direction =
            order ? order->step(group.order, dates, rows.line()) : Direction::oldest_first;
        if (queue.empty() && direction == Direction::oldest_first && group.waiting.empty()) {
            write_labels(csv, rows);
            const float price = rows.value(0);
            write_price_and_others(csv, rows, price, [&](std::size_t k) { return rows.other(k); });
            if (input.ticks) {
                step_tick(group, dates, price, state_bars, step);
            } else {
                step(group.state, price, state_bars);
            }
            write_values(csv, bars, raw);
            csv.end_row();
            continue;
        }
        HeldRow row{{}, {}, rows.value(0), bars};
        for (std::size_t k = 0; k < rows.label_count(); ++k) row.labels.emplace_back(rows.label(k));
        for (std::size_t k = 0; k < rows.other_count(); ++k) row.others.emplace_back(rows.other(k));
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

// Each bar's values of a grid's indicators into `bars`, one per column, the
// indicators made on a group's first bar.
template <class Indicator, class Update>
void grid_step(std::vector<Indicator>& indicators, const std::vector<GridColumn>& grid, float price,
               std::span<BarValue> bars, Update update) {
    if (indicators.empty()) indicators.resize(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const float value = update(indicators[k], price, grid[k]);
        bars[k] = {value, indicators[k].ready()};
    }
}

std::string average_legend(float length, float phase) {
    return "adaptive average (length " + shown(length) + ", phase " + shown(phase) + ")";
}

std::string index_legend(float length) { return "RSI (length " + shown(length) + ")"; }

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
        // Several keys and none chosen is an error: their rows are only
        // counted for it, not run.
        if (symbol_.empty()) return keys_.size() <= 1;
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
        const std::string nearest = symbol_.empty() ? std::string() : nearest_key();
        if (!nearest.empty()) {
            throw DataError(rows.source() + ": no group \"" + printable(symbol_) +
                            "\"; did you mean " + printable(nearest) + "?");
        }
        throw DataError(rows.source() + ": " +
                        (symbol_.empty() ? "the file holds " + std::to_string(keys_.size()) +
                                               " groups; choose one with --symbol"
                                         : "no group \"" + printable(symbol_) + "\"") +
                        " (the keys are " + listed + ")");
    }

  private:
    // The key the chosen one most likely misspells: one that differs in
    // case only, else the nearest by a few edits; empty for none.
    std::string nearest_key() const {
        const auto folded = [](std::string_view text) {
            std::string lower(text);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        };
        const std::string wanted = folded(symbol_);
        std::vector<std::string> keys;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            keys.push_back(folded(keys_.key(k)));
            if (keys.back() == wanted) return keys_.key(k);
        }
        // A key of one or two letters is a few edits from any other.
        constexpr std::size_t kShortest = 3;
        if (wanted.size() < kShortest) return {};
        const std::string nearest = nearest_option(wanted, keys);
        if (nearest.empty()) return {};
        const auto at = std::find(keys.begin(), keys.end(), nearest) - keys.begin();
        return keys_.key(static_cast<std::size_t>(at));
    }

  public:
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
    return run_indicators<std::vector<qor::Vexa>>(
        in, source, out, options.column, options.input, ValueColumns{names_of(grid)}, options.raw,
        [&](std::vector<qor::Vexa>& averages, float price, std::span<BarValue> bars) {
            grid_step(averages, grid, price, bars, [](qor::Vexa& a, float p, const GridColumn& c) {
                return a.update(p, c.first, c.second);
            });
        });
}

std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options) {
    const std::vector<GridColumn> grid =
        grid_columns(kIndexColumn, options.length, options.lengths, "length", 0.0f, {}, "");
    return run_indicators<std::vector<qor::Rsi>>(
        in, source, out, options.column, options.input, ValueColumns{names_of(grid)}, options.raw,
        [&](std::vector<qor::Rsi>& indexes, float price, std::span<BarValue> bars) {
            grid_step(indexes, grid, price, bars, [](qor::Rsi& r, float p, const GridColumn& c) {
                return r.update(p, c.first);
            });
        });
}

namespace {

// A coefficient file loaded into a slot, fed each row's inputs. The
// projector refuses an input that is empty, not finite or that does not
// normalise to a finite value, and keeps the earlier one: the outputs of
// such a row would be stale, so they have no value of their own (--raw
// writes them anyway). The first finite value refused is noted, once.
class Projection {
  public:
    Projection(const std::string& coef, int slot, bool raw, const InputOptions& input)
        : projector_(static_cast<std::int16_t>(slot)),
          coef_(coef),
          note_(input.note),
          refusal_noted_(raw) {
        if (auto report = projector_.load(coef)) {
            // The library's text as it is, then which check failed or why
            // the file could not be opened.
            throw DataError(coef + ": " + report->text +
                            (report->detail.empty() ? "" : " (" + report->detail + ")"));
        }
        outputs_ = projector_.cols();
        if (outputs_ < 1) throw DataError(coef + ": the matrix has no columns");
    }

    std::size_t outputs() const noexcept { return static_cast<std::size_t>(outputs_); }
    std::vector<std::string> output_names() const {
        std::vector<std::string> names;
        for (int m = 1; m <= outputs_; ++m) names.push_back("output" + std::to_string(m));
        return names;
    }

    // Throws DataError when the file gives more inputs than the matrix takes.
    void check_inputs(const PriceReader& rows, std::size_t inputs) const {
        if (inputs <= outputs()) return;
        throw DataError(rows.source() + ": " + std::to_string(inputs) + " input columns, but " +
                        coef_ + " takes " + std::to_string(outputs_) +
                        "; choose them with --columns");
    }

    // Input k (from 0) of the row, value `value` of the reader's.
    void input(const PriceReader& rows, std::size_t k, std::size_t value, float number) {
        const bool taken = projector_.set_input(static_cast<int>(k) + 1, number);
        accepted_ &= taken;
        if (!taken && !refusal_noted_ && std::isfinite(number)) {
            refusal_noted_ = true;
            note_refusal(rows, k, rows.value_names()[value], number);
        }
    }

    // The row's outputs, after its inputs; the next row starts afresh.
    void outputs(std::span<BarValue> bars) {
        for (std::size_t m = 0; m < bars.size(); ++m) {
            bars[m] = {projector_.output(static_cast<int>(m) + 1), accepted_};
        }
        accepted_ = true;
    }

  private:
    // A finite value refused, as with a scale of 0 in the coefficient file.
    void note_refusal(const PriceReader& rows, std::size_t k, const std::string& name,
                      float number) const {
        if (!note_) return;
        note_(rows.source() + ", line " + std::to_string(rows.line()) +
              ": the projector refused input " + std::to_string(k + 1) + " (" + name + " = " +
              shown(number) + ") of " + coef_ +
              ", as it does not normalise to a finite value; the outputs of rows with a refused "
              "input are left empty");
    }

    qor::Projector projector_;
    std::string coef_;
    std::function<void(const std::string&)> note_;
    int outputs_ = 0;
    bool refusal_noted_;
    bool accepted_ = true;
};

// qor run's projector columns: the inputs read after the price, projected
// row by row as qor tavo projects them.
class ProjectorColumns {
  public:
    ProjectorColumns(Projection& projection, const ProjectorSetting& setting)
        : projection_(projection), setting_(setting) {}

    void ask(ColumnRequest& request) const {
        request.inputs = setting_.columns;
        request.all_inputs = setting_.columns.empty();
    }
    void opened(const PriceReader& rows) {
        first_ = rows.value_count() - rows.input_count();
        projection_.check_inputs(rows, rows.input_count());
    }
    std::size_t columns() const noexcept { return projection_.outputs(); }
    void operator()(PriceReader& rows, std::span<BarValue> bars) {
        for (std::size_t k = 0; k < rows.input_count(); ++k) {
            projection_.input(rows, k, first_ + k, rows.value(first_ + k));
        }
        projection_.outputs(bars);
    }

  private:
    Projection& projection_;
    const ProjectorSetting& setting_;
    std::size_t first_ = 0;
};

// The indicators of one group in a multi-indicator run, made at its first bar.
struct RunState {
    std::vector<qor::Vexa> averages;
    std::vector<qor::Rsi> indexes;
};

// An output column's name that says its parameters, as the grids of vexa
// and rsi name theirs: average_length_14, average_length_50_phase_50,
// index_length_14.
std::string average_column(const AverageSetting& setting) {
    std::string name(kAverageColumn);
    name.append("_length_").append(shown(setting.length));
    if (setting.phase != 0.0f) name.append("_phase_").append(shown(setting.phase));
    return name;
}

std::string index_column(float length) {
    std::string name(kIndexColumn);
    return name.append("_length_").append(shown(length));
}

ValueColumns run_columns(const RunOptions& options) {
    ValueColumns columns{{}, true};
    for (const AverageSetting& a : options.averages) columns.names.push_back(average_column(a));
    for (const float length : options.index_lengths) columns.names.push_back(index_column(length));
    for (std::size_t k = 0; k < columns.names.size(); ++k) {
        const auto& name = columns.names[k];
        if (std::find(columns.names.begin(), columns.names.begin() + static_cast<long>(k), name) !=
            columns.names.begin() + static_cast<long>(k)) {
            throw UsageError("the column " + name + " is asked for twice; give each setting once");
        }
    }
    if (columns.names.empty() && !options.projector) {
        throw UsageError("give at least one indicator: --vexa, --rsi or --tavo");
    }
    return columns;
}

}  // namespace

std::size_t run_many(std::istream& in, const std::string& source, std::ostream& out,
                     const RunOptions& options) {
    ValueColumns columns = run_columns(options);
    const auto step = [&](RunState& state, float price, std::span<BarValue> bars) {
        if (state.averages.empty() && state.indexes.empty()) {
            state.averages.resize(options.averages.size());
            state.indexes.resize(options.index_lengths.size());
        }
        std::size_t k = 0;
        for (std::size_t a = 0; a < state.averages.size(); ++a) {
            bars[k++] = average_bar(state.averages[a], price, options.averages[a]);
        }
        for (std::size_t i = 0; i < state.indexes.size(); ++i) {
            bars[k++] = index_bar(state.indexes[i], price, options.index_lengths[i]);
        }
    };
    if (!options.projector) {
        return run_indicators<RunState>(in, source, out, options.column, options.input, columns,
                                        options.raw, step);
    }
    Projection projection(options.projector->coef, options.projector->slot, options.raw,
                          options.input);
    for (auto& name : projection.output_names()) columns.names.push_back(std::move(name));
    return run_indicators<RunState>(in, source, out, options.column, options.input, columns,
                                    options.raw, step,
                                    ProjectorColumns(projection, *options.projector));
}

std::size_t run_tavo(std::istream& in, const std::string& source, std::ostream& out,
                     const TavoOptions& options) {
    Projection projection(options.coef, options.slot, options.raw, options.input);
    ColumnRequest request;
    request.columns = options.columns;
    request.all_numeric = options.columns.empty();
    request.by = options.input.by;
    request.format = options.input.format;
    PriceReader rows(in, source, request);
    pass_notes(rows, options.input);
    projection.check_inputs(rows, rows.value_count());
    CsvWriter csv(out, options.input.live);
    write_header(csv, rows);
    for (const auto& name : projection.output_names()) csv.text(name);
    csv.end_row();
    std::size_t count = 0;
    std::vector<BarValue> bars(projection.outputs());
    while (rows.next()) {
        if (rows.grouped()) rows.key();  // an empty key is an error here as well
        write_labels(csv, rows);
        for (std::size_t k = 0; k < rows.value_count(); ++k) {
            projection.input(rows, k, k, copy_value(csv, rows, k));
        }
        projection.outputs(bars);
        write_values(csv, bars, options.raw);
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
    const std::string& title = !options.title.empty()    ? options.title
                               : !options.symbol.empty() ? options.symbol
                                                         : source;
    ChartRun chart(options, title, rows.value_names()[0], dated);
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
        std::string label = dated ? joined_dates(rows) : std::string();
        // Unix times are shown on the axis as the dates they are.
        if (auto date = dated ? epoch_date(label) : std::nullopt) label = std::move(*date);
        bool drawn = true;
        // A row without a date lies in no range.
        if (dates.bounded() && trim(label).empty()) {
            drawn = false;
        } else if (dates.bounded()) {
            const auto key = date_key(label);
            if (!key) {
                throw DataError(source + ", line " + std::to_string(rows.line()) + ": \"" +
                                printable(label.substr(0, 40)) +
                                "\" is not a date (2024-03-15, 20240315 093000, 15.03.2024, "
                                "03/15/2024 09:30 AM or a Unix time, with a time or not), which "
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
