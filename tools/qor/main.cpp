// qor: runs the library's indicators over CSV price files, draws them as an
// SVG chart, and runs a demo on a built-in series. The work is done by
// qor_cli_core; this file only reads the command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cli/chart_options.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/options.hpp"

namespace {

using namespace qor::cli;

constexpr const char* kFileHelp = "CSV price file; - or nothing reads standard input";
constexpr const char* kOutputHelp = "write here instead of standard output (- for standard output)";
constexpr const char* kColumnHelp =
    "price column: header name (any case) or 1-based number; default: the column named close, "
    "else the last numeric one";
constexpr const char* kCommands = "vexa, rsi, tavo, chart, demo";
constexpr const char* kEmptyCellNote =
    "An empty price cell is a missing bar: the indicator skips it, as any price that is not "
    "finite, and its value cell stays empty.";
constexpr const char* kRawHelp = "write every value exactly as the export returned it";

struct Args {
    std::string length = "14";
    std::string phase = "0";
    std::string rsi_length = "14";
    std::string column;
    std::string columns;  // comma-separated
    std::string coef;
    std::string slot = "1";
    std::string output = std::string(kStandardStream);
    std::string file = std::string(kStandardStream);
    bool raw = false;
    // chart
    std::string title;
    std::string from;
    std::string to;
    std::string compare;
    bool log = false;
};

CLI::App* add_command(CLI::App& app, const char* name, const char* description, const char* example,
                      const char* note = nullptr) {
    CLI::App* command = app.add_subcommand(name, description);
    std::string footer = std::string("Example:\n  ") + example + "\n";
    if (note) footer += std::string("\n") + note + "\n";
    command->footer(footer);
    return command;
}

void add_input(CLI::App* command, Args& args) {
    command->add_option("file", args.file, kFileHelp)->type_name("FILE")->capture_default_str();
}

void add_output(CLI::App* command, Args& args, const char* help = kOutputHelp) {
    command->add_option("-o,--output", args.output, help)->type_name("FILE")->capture_default_str();
}

template <class Run>
void run_on_files(const Args& args, Run run) {
    InputFile input(args.file);
    write_output(args.output, [&](std::ostream& out) { run(input.stream(), input.name(), out); });
}

void run_command(const std::string& name, const Args& a) {
    if (name == "vexa") {
        const VexaOptions options{option_float("--length", a.length, kVexaLengthRange),
                                  option_float("--phase", a.phase, kPhaseRange), a.column, a.raw};
        run_on_files(
            a, [&](auto& in, auto& source, auto& out) { run_vexa(in, source, out, options); });
    } else if (name == "rsi") {
        const RsiOptions options{option_float("--length", a.length, kRsiLengthRange), a.column,
                                 a.raw};
        run_on_files(a,
                     [&](auto& in, auto& source, auto& out) { run_rsi(in, source, out, options); });
    } else if (name == "tavo") {
        const TavoOptions options{a.coef, option_int("--slot", a.slot, kFirstSlot, kLastSlot),
                                  column_list(a.columns), a.raw};
        run_on_files(
            a, [&](auto& in, auto& source, auto& out) { run_tavo(in, source, out, options); });
    } else if (name == "chart") {
        ChartOptions options;
        options.length = option_float("--length", a.length, kVexaLengthRange);
        options.phase = option_float("--phase", a.phase, kPhaseRange);
        options.rsi_length = option_float("--rsi-length", a.rsi_length, kRsiLengthRange);
        options.column = a.column;
        options.title = a.title;
        options.log = a.log;
        options.dates = chart_dates(a.from, a.to);
        if (!a.compare.empty()) options.compare = chart_comparison(a.compare);
        run_on_files(
            a, [&](auto& in, auto& source, auto& out) { run_chart(in, source, out, options); });
    } else if (name == "demo") {
        run_demo(a.output, std::cout);
        check_standard_output();
    }
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    CLI::App app{"Runs the QOR indicators bar by bar over a CSV price file.", "qor"};
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 on success, 1 for bad data or files, 2 for bad usage.\n"
        "Examples:\n  qor demo -o out\n  qor vexa prices.csv -o average.csv\n");

    Args vexa_args;
    CLI::App* vexa =
        add_command(app, "vexa", "Adaptive moving average of a price column.",
                    "qor vexa --length 20 --phase 50 prices.csv -o average.csv", kEmptyCellNote);
    vexa->add_option("--length", vexa_args.length, "smoothing length in bars, 1 to 1000000")
        ->type_name("NUMBER")
        ->capture_default_str();
    vexa->add_option("--phase", vexa_args.phase, "phase, -100 to 100")
        ->type_name("NUMBER")
        ->capture_default_str();

    Args rsi_args;
    CLI::App* rsi =
        add_command(app, "rsi", "Smoothed relative strength index of a price column.",
                    "qor rsi --length 10 --column Close prices.csv -o index.csv", kEmptyCellNote);
    rsi->add_option("--length", rsi_args.length, "length in bars, 1 to 32768")
        ->type_name("NUMBER")
        ->capture_default_str();

    for (auto [command, args] : {std::pair{vexa, &vexa_args}, std::pair{rsi, &rsi_args}}) {
        command->add_option("--column", args->column, kColumnHelp)->type_name("NAME|N");
        command->add_flag("--raw", args->raw, kRawHelp);
        add_output(command, *args);
        add_input(command, *args);
    }

    Args tavo_args;
    CLI::App* tavo = add_command(
        app, "tavo", "Linear projection of columns through a coefficient file.",
        "qor tavo --coef model.coef --slot 2 --columns open,close prices.csv -o projected.csv");
    tavo->add_option("--coef", tavo_args.coef, "coefficient file")->type_name("FILE")->required();
    tavo->add_option("--slot", tavo_args.slot, "projector slot, 1 to 10")
        ->type_name("NUMBER")
        ->capture_default_str();
    tavo->add_option("--columns", tavo_args.columns,
                     "columns fed as inputs 1..k, by name or number, comma-separated; default: "
                     "every numeric column")
        ->type_name("A,B,...");
    tavo->add_flag("--raw", tavo_args.raw, kRawHelp);
    add_output(tavo, tavo_args);
    add_input(tavo, tavo_args);

    Args chart_args;
    chart_args.output = "chart.svg";
    CLI::App* chart = add_command(
        app, "chart", "SVG chart: price and adaptive average above, relative strength index below.",
        "qor chart --compare length=5,14,50 --from 2024-01-01 prices.csv -o chart.svg",
        kEmptyCellNote);
    chart->add_option("--length", chart_args.length, "average's length, 1 to 1000000")
        ->type_name("NUMBER")
        ->capture_default_str();
    chart->add_option("--phase", chart_args.phase, "average's phase, -100 to 100")
        ->type_name("NUMBER")
        ->capture_default_str();
    chart->add_option("--rsi-length", chart_args.rsi_length, "index's length, 1 to 32768")
        ->type_name("NUMBER")
        ->capture_default_str();
    chart->add_option("--column", chart_args.column, kColumnHelp)->type_name("NAME|N");
    chart
        ->add_option("--compare", chart_args.compare,
                     "one line per setting of length, phase or rsi-length, e.g. length=5,14,50")
        ->type_name("NAME=V1,V2,...");
    chart->add_option("--title", chart_args.title, "title on top; default: the file's name")
        ->type_name("TEXT");
    chart->add_flag("--log", chart_args.log, "logarithmic price axis");
    chart
        ->add_option("--from", chart_args.from,
                     "draw the rows from this date on (YYYY-MM-DD, by the date column); the "
                     "indicators still run from the first row")
        ->type_name("DATE");
    chart->add_option("--to", chart_args.to, "draw the rows up to this date, that day included")
        ->type_name("DATE");
    add_output(chart, chart_args, "SVG file to write (- for standard output)");
    add_input(chart, chart_args);

    Args demo_args;
    demo_args.output = ".";
    CLI::App* demo = add_command(
        app, "demo",
        "Runs the average and the index on a built-in series; writes DIR/demo.csv and DIR/demo.svg "
        "and prints a summary.",
        "qor demo -o out");
    demo->add_option("-o,--output", demo_args.output,
                     "directory to write into (created if need be)")
        ->type_name("DIR")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        const auto selected = app.get_subcommands();
        const std::string command = selected.empty() ? "qor" : "qor " + selected[0]->get_name();
        if (selected.empty() && argc > 1 && argv[1][0] != '-') {
            std::cerr << "qor: no command \"" << argv[1] << "\"; the commands are " << kCommands
                      << '\n';
        } else {
            std::cerr << command << ": " << one_line(e.what()) << " (see " << command
                      << " --help)\n";
        }
        return kExitUsage;
    }

    const std::string name = app.get_subcommands()[0]->get_name();
    const std::pair<const char*, const Args*> chosen[] = {{"vexa", &vexa_args},
                                                          {"rsi", &rsi_args},
                                                          {"tavo", &tavo_args},
                                                          {"chart", &chart_args},
                                                          {"demo", &demo_args}};
    try {
        for (const auto& [command, args] : chosen) {
            if (name == command) run_command(name, *args);
        }
    } catch (const UsageError& e) {
        std::cerr << "qor " << name << ": " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "qor " << name << ": " << e.what() << '\n';
        return kExitData;
    }
    return kExitOk;
}
