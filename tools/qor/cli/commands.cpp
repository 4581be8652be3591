#include "cli/commands.hpp"

#include <cmath>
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

ColumnRequest price_column(const std::string& column) {
    ColumnRequest request;
    if (!column.empty()) request.columns.push_back(column);
    return request;
}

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

// Reads value k of the row and writes it back; an empty cell stays empty.
float copy_value(CsvWriter& csv, const PriceReader& rows, std::size_t k) {
    const float value = rows.value(k);
    if (rows.is_empty(k)) {
        csv.blank();
    } else {
        csv.number(value);
    }
    return value;
}

// One indicator over the price column: step(price) gives each bar's value.
template <class Step>
std::size_t run_indicator(std::istream& in, const std::string& source, std::ostream& out,
                          const std::string& column, std::string_view value_name, bool raw,
                          Step step) {
    PriceReader rows(in, source, price_column(column));
    CsvWriter csv(out);
    write_header(csv, rows);
    csv.text(value_name);
    csv.end_row();
    std::size_t count = 0;
    while (rows.next()) {
        write_labels(csv, rows);
        const BarValue bar = step(copy_value(csv, rows, 0));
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
    qor::Vexa average;
    return run_indicator(
        in, source, out, options.column, kAverageColumn, options.raw, [&](float price) {
            const float value = average.update(price, options.length, options.phase);
            return BarValue{value, average.ready()};
        });
}

std::size_t run_rsi(std::istream& in, const std::string& source, std::ostream& out,
                    const RsiOptions& options) {
    qor::Rsi index;
    return run_indicator(in, source, out, options.column, kIndexColumn, options.raw,
                         [&](float price) {
                             const float value = index.update(price, options.length);
                             return BarValue{value, index.ready()};
                         });
}

std::size_t run_tavo(std::istream& in, const std::string& source, std::ostream& out,
                     const TavoOptions& options) {
    const qor::Projector projector(static_cast<std::int16_t>(options.slot));
    if (auto report = projector.load(options.coef)) {
        throw DataError(options.coef + ": " + report->text);
    }
    const int outputs = projector.cols();
    if (outputs < 1) throw DataError(options.coef + ": the matrix has no columns");

    ColumnRequest request{options.columns, options.columns.empty()};
    PriceReader rows(in, source, request);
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
    while (rows.next()) {
        write_labels(csv, rows);
        // The projector refuses an input that is empty, not finite or that
        // does not normalise to a finite value, and keeps the earlier one:
        // the outputs of such a row would be stale, so they stay empty.
        bool accepted = true;
        for (std::size_t k = 0; k < rows.value_count(); ++k) {
            accepted &= projector.set_input(static_cast<int>(k) + 1, copy_value(csv, rows, k));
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
    PriceReader rows(in, source, price_column(options.column));
    std::vector<float> prices;
    std::vector<std::string> labels;
    while (rows.next()) {
        prices.push_back(rows.value(0));
        if (rows.label_count() > 0) labels.push_back(joined_labels(rows));
    }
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
