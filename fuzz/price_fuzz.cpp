// Fuzzes the tool's reading of price files, from bytes to the CSV it writes.
// The first byte picks how the file is read (number format, group key,
// column); the rest is the file. Each input runs through the average, the
// index and the chart. Bad data must end in DataError or UsageError, never a
// crash or a sanitizer report; a run that succeeds must write CSV that reads
// back with one record per row read plus the header, each as wide as the
// header.
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "cli/commands.hpp"
#include "cli/csv_reader.hpp"
#include "cli/errors.hpp"
#include "cli/price_reader.hpp"

namespace {

using namespace qor::cli;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

InputOptions reading(std::uint8_t choice) {
    InputOptions input;
    constexpr NumberFormat kFormats[] = {{',', 0}, {',', '.'}, {'.', ','}, {',', ' '}, {'.', '\''}};
    if (choice & 0x08) input.format = kFormats[(choice & 0x07) % std::size(kFormats)];
    if (choice & 0x10) input.by = kNoGroups;
    if (choice & 0x20) input.by = "1";
    input.note = [](const std::string& text) { require(!text.empty()); };
    return input;
}

// The output as the tool's own reader sees it.
void check_output(const std::string& csv, std::size_t rows) {
    std::istringstream in(csv);
    CsvReader reader(in, "output");
    std::size_t records = 0;
    std::size_t width = 0;
    while (reader.next()) {
        if (records == 0) width = reader.fields().size();
        require(reader.fields().size() == width);
        ++records;
    }
    require(records == rows + 1);
}

template <class Run>
void run_one(const std::string& file, Run run) {
    std::istringstream in(file);
    std::ostringstream out;
    try {
        const std::size_t rows = run(in, out);
        check_output(out.str(), rows);
    } catch (const DataError&) {
    } catch (const UsageError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    const InputOptions input = reading(choice);
    const std::string column = (choice & 0x40) ? "2" : "";
    const bool raw = (choice & 0x80) != 0;

    run_one(file, [&](std::istream& in, std::ostream& out) {
        return run_vexa(in, "fuzz.csv", out, VexaOptions{7.0f, 30.0f, column, raw, input, {}, {}});
    });
    run_one(file, [&](std::istream& in, std::ostream& out) {
        return run_rsi(in, "fuzz.csv", out, RsiOptions{5.0f, column, raw, input, {}});
    });
    std::istringstream in(file);
    std::ostringstream svg;
    try {
        ChartOptions chart;
        chart.column = column;
        chart.input = input;
        run_chart(in, "fuzz.csv", svg, chart);
    } catch (const DataError&) {
    } catch (const UsageError&) {
    }
    return 0;
}
