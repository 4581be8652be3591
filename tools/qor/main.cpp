// qor: runs the library's indicators over CSV price files, draws them as an
// SVG chart, and runs a demo on a built-in series. The work is done by
// qor_cli_core; this file only reads the command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/chart_options.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/options.hpp"

namespace {

using namespace qor::cli;

// Builds a command-line parser with one subcommand per task and hands the chosen one its work.
// Each subcommand has its own Args, which the parser fills by reference during parsing, mostly as
// raw text. main then finds the Args of the subcommand that was given, and run_command turns that
// text into typed options and calls the matching runner. Mistakes the parser finds go through
// usage_error, which words them as one line; those found later arrive as exceptions, and main
// turns them into an exit status. Registration has to come before the parse, and the parse before
// run_command.
constexpr const char* kFileHelp = "CSV price file; - or nothing reads standard input";
constexpr const char* kFilesHelp =
    "CSV price files; - or nothing reads standard input; with several, -o names a directory";
constexpr const char* kOutputHelp =
    "write here instead of standard output (- for standard output); a directory takes each "
    "output under its input's name";
// Shared by vexa, rsi, run and chart, so a change to the choice of the default price column is
// described in this one place.
constexpr const char* kColumnHelp =
    "price column: header name (any case) or 1-based number; default: the column named close, "
    "price, last, closing price or adj close, else the only numeric one, else the fourth of 4 "
    "to 6 numbers after the date in a file without a header (open, high, low, close)";
constexpr const char* kByHelp =
    "group key column (name or number): each key is its own series; none: the file is one "
    "series; default: the column named symbol, ticker or code";
constexpr const char* kDecimalHelp = "decimal mark of the file's numbers: . or ,";
constexpr const char* kThousandsHelp =
    "separator of thousands in the file's numbers: , . ' or a space";
constexpr const char* kOrderHelp =
    "auto: run each group's bars oldest first by their dates (a file listed newest first is "
    "run from its last row, and written in its own order); file: in the file's order";
constexpr const char* kJobsHelp =
    "files run at a time (default: the machine's cores; with the projector (tavo, run --tavo) "
    "at most 10, one per slot)";
constexpr const char* kFollowHelp =
    "read FILE as it grows, as tail -F does (appended rows, the file replaced or truncated by a "
    "rotating writer), writing each row as it is computed, until SIGINT or SIGTERM";
constexpr const char* kTicksHelp =
    "a row with the same date and time as its group's previous row is the same bar, still "
    "forming: written with the value the bar would have if it closed there, and run once, at "
    "its last row; the rows run oldest first";
// Printed when the first argument is no command. It is kept by hand, so it has to follow the
// add_command calls in main and the table of commands there.
constexpr const char* kCommands = "vexa, rsi, run, tavo, chart, demo";
// Goes below the examples in the help of the commands that run an indicator; tavo and demo leave
// it out.
constexpr const char* kEmptyCellNote =
    "A missing price (an empty cell, NA, N/A, #N/A, null, -, nan or inf) is a missing bar: the "
    "indicator skips it, and its price and value cells are empty in the output.";
constexpr const char* kRawHelp = "write every value exactly as the export returned it";
constexpr const char* kLayouts =
    "Layouts, and what qor vexa FILE reads:\n"
    "  <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL>... (tabs)  <CLOSE>\n"
    "  20240102 093000;open;high;low;close;volume (no header)         the 4th number, noted\n"
    "  \"Date\",\"Price\",\"Open\",... with \"1,234.56\"                      Price, grouped\n"
    "  01.02.2024;105,77 (no header)                                  the decimal comma\n"
    "  Date,Open,High,Low,Close,Adj Close,Volume                      Close\n"
    "  timestamp,open,high,low,close,volume                           close\n"
    "  symbol,date,close with many symbols                            one series per symbol\n"
    "  Datum;Schluss with 1.234,56: qor vexa --decimal , --thousands . --column Schluss FILE\n";

// What one subcommand was given. Numbers and lists stay text here, since "10,20" is a valid
// length, and are read in run_command. For by, decimal, order, jobs and the like, an empty string
// means the option was not given. A subcommand registers only the options it has, so the other
// members keep the defaults below.
struct Args {
    std::string length = "14";
    std::string phase = "0";
    // Used by chart alone, which needs a length for the average and another for the index; the rsi
    // command takes its length from length.
    std::string rsi_length = "14";
    std::string column;
    std::string columns;  // comma-separated
    // Set by --coef of tavo and by --tavo of run; for run, an empty value means no projector.
    std::string coef;
    std::string slot = "1";
    // chart and demo replace this default before they register -o.
    std::string output = std::string(kStandardStream);
    std::vector<std::string> files;
    std::string by;
    std::string decimal;
    std::string thousands;
    std::string symbol;
    std::string order;
    std::string jobs;
    std::string follow;
    bool raw = false;
    bool ticks = false;
    bool quiet = false;
    // The slot has a default, so its text cannot tell "--slot 1" from no option at all; this flag
    // can.
    bool slot_given = false;
    // run
    std::vector<std::string> averages;
    std::vector<std::string> indexes;
    // chart
    std::string title;
    std::string from;
    std::string to;
    std::string compare;
    std::string html;  // the interactive page's file
    bool log = false;
};

// The parser owns the new subcommand, so the pointer returned is good as long as app lives and
// must not be deleted. A null note leaves the help with the examples only.
CLI::App* add_command(CLI::App& app, const char* name, const char* description,
                      const std::string& examples, const char* note = nullptr) {
    CLI::App* command = app.add_subcommand(name, description);
    std::string footer = "Examples:\n" + examples;
    if (note) footer += std::string("\n") + note + "\n";
    command->footer(footer);
    return command;
}

// The options every command that reads price files has.
void add_reading(CLI::App* command, Args& args) {
    // The options are bound to the members of args by reference and written during the parse, so
    // args must outlive it and must not move.
    command->add_option("--by", args.by, kByHelp)->type_name("NAME|N|none");
    command->add_option("--decimal", args.decimal, kDecimalHelp)->type_name("MARK");
    command->add_option("--thousands", args.thousands, kThousandsHelp)->type_name("SEP");
    command->add_flag("--quiet", args.quiet,
                      "show no progress (shown on standard error when it is a terminal, for a "
                      "run of more than a second)");
}

// The projector's slot and inputs, for tavo and run --tavo.
void add_projector_inputs(CLI::App* command, Args& args) {
    // The callback runs when a value is parsed and not for the default, so slot_given is set by
    // "--slot 1" too. It captures args by reference, under the same rule of lifetime as the bound
    // members.
    command->add_option("--slot", args.slot, "projector slot, 1 to 10")
        ->type_name("NUMBER")
        ->capture_default_str()
        ->each([&args](const std::string&) { args.slot_given = true; });
    command
        ->add_option("--columns", args.columns,
                     "columns fed as inputs 1..k, by name or number, comma-separated; default: "
                     "every numeric column")
        ->type_name("A,B,...");
}

// For the commands whose bars run in order (not tavo, whose rows stand alone).
void add_order(CLI::App* command, Args& args) {
    command->add_option("--order", args.order, kOrderHelp)->type_name("auto|file");
}

// Input files, -o and -j for the commands that take many files.
void add_files(CLI::App* command, Args& args) {
    add_reading(command, args);
    command->add_option("-j,--jobs", args.jobs, kJobsHelp)->type_name("N");
    command->add_option("-o,--output", args.output, kOutputHelp)
        ->type_name("FILE|DIR")
        ->capture_default_str();
    command->add_option("files", args.files, kFilesHelp)->type_name("FILE...");
    command->add_option("--follow", args.follow, kFollowHelp)->type_name("FILE");
}

// The files of the command line.
FileTargets targets_of(const Args& a, const std::string& name) {
    // run_targets sets the number of jobs and the coefficient file on the result; input_options
    // and the chart use it as it is.
    FileTargets targets{name, a.files, a.follow, a.output, 1, a.quiet, {}};
    return targets;
}

// Notes and errors of the command, one line each.
Report to_stderr(const std::string& name) {
    // The name is captured by value because the returned function is kept in options and used
    // after this call has ended. Notes go to standard error so that they do not mix with data
    // written to standard output.
    return [name](const std::string& text) { std::cerr << "qor " << name << ": " << text << '\n'; };
}

// Turns the reading options into the form the runners take. Commands without --order or --ticks,
// such as tavo, come through here as well, with the empty order and false that Args starts with.
InputOptions input_options(const Args& a, const std::string& name) {
    InputOptions input;
    input.by = a.by;
    input.format = number_format(a.decimal, a.thousands);
    input.file_order = file_order(a.order);
    // Derived from the same targets that the run uses, so that the reader's live mode and the list
    // of files come from one set of arguments.
    input.live = live_input(targets_of(a, name));
    input.ticks = a.ticks;
    input.note = to_stderr(name);
    return input;
}

// The number of files run at a time. With "-j 8" it is 8; without -j it is the number of cores.
unsigned job_count(const std::string& text) {
    // hardware_concurrency may return 0 when the number is not known, and a run needs at least one
    // job, so 0 becomes 1.
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    constexpr int kMostJobs = 4096;
    // The lowest value allowed is 1, so the cast to unsigned has no negative number to wrap round.
    return static_cast<unsigned>(option_int("-j", text, 1, kMostJobs));
}

// The files of the command line, how many run at a time, and the
// coefficient file of the commands that have one.
FileTargets run_targets(const Args& a, const std::string& name) {
    FileTargets targets = targets_of(a, name);
    targets.jobs = job_count(a.jobs);
    // Empty for vexa and rsi, which have no such option, and for run without --tavo.
    targets.also_read = a.coef;
    return targets;
}

// Runs one command and returns its exit status. The option values of a command are read before its
// input is opened, so a bad value stops the run before there is any output. Errors leave as
// exceptions for main to report. A name that matches no branch falls through to success, so a new
// command needs a branch here as well as its row in main's table.
int run_command(const std::string& name, const Args& a) {
    // The defaults are not empty, so this can only come from an empty argument, such as an unset
    // shell variable in -o "$OUT".
    if (a.output.empty()) {
        throw UsageError("-o is empty; give a name, or - for standard output");
    }
    if (name == "vexa") {
        const std::vector<float> lengths = option_floats("--length", a.length, kVexaLengthRange);
        const std::vector<float> phases = option_floats("--phase", a.phase, kPhaseRange);
        // Takes the first of each list, so option_floats must give at least one value. The lists
        // are filled only when there are several: "--length 20 --phase 0,50" gives length 20,
        // phase 0, an empty lengths and phases {0, 50}. With "--length 10,20 --phase 0,50" both
        // lists are set, for four columns.
        VexaOptions options{lengths[0], phases[0], a.column, a.raw, {}, {}, {}};
        if (lengths.size() > 1) options.lengths = lengths;
        if (phases.size() > 1) options.phases = phases;
        options.input = input_options(a, name);
        return run_files(run_targets(a, name), file_run(options, run_vexa), to_stderr(name));
    }
    if (name == "rsi") {
        const std::vector<float> lengths = option_floats("--length", a.length, kRsiLengthRange);
        // As for vexa, a single length goes in the plain member and leaves the list empty.
        RsiOptions options{lengths[0], a.column, a.raw, {}, {}};
        if (lengths.size() > 1) options.lengths = lengths;
        options.input = input_options(a, name);
        return run_files(run_targets(a, name), file_run(options, run_rsi), to_stderr(name));
    }
    if (name == "run") {
        RunOptions options;
        // Repeated settings keep the order they were typed in, but --vexa and --rsi fill separate
        // lists, so their order among each other is lost. That is why the help puts the averages
        // first.
        for (const auto& text : a.averages) options.averages.push_back(average_setting(text));
        for (const auto& text : a.indexes) options.index_lengths.push_back(index_setting(text));
        options.column = a.column;
        options.raw = a.raw;
        options.input = input_options(a, name);
        // Without a coefficient file there is no projector to take these options, and ignoring
        // them would hide a forgotten --tavo.
        if (a.coef.empty()) {
            if (!a.columns.empty() || a.slot_given) {
                // When both were given, the message names --columns.
                throw UsageError(std::string(a.columns.empty() ? "--slot" : "--columns") +
                                 " is for the projector's inputs; give --tavo COEF with it");
            }
            return run_files(run_targets(a, name), file_run(options, run_many), to_stderr(name));
        }
        // Having a projector setting goes with run_on_slots in place of run_files: such runs are
        // limited by the projector's slots as well as by -j.
        options.projector = ProjectorSetting{
            a.coef, option_int("--slot", a.slot, kFirstSlot, kLastSlot), column_list(a.columns)};
        return run_on_slots(run_targets(a, name), options, run_many, to_stderr(name));
    }
    if (name == "tavo") {
        TavoOptions options{a.coef,
                            option_int("--slot", a.slot, kFirstSlot, kLastSlot),
                            column_list(a.columns),
                            a.raw,
                            {}};
        options.input = input_options(a, name);
        return run_on_slots(run_targets(a, name), options, run_tavo, to_stderr(name));
    }
    if (name == "chart") {
        ChartOptions options;
        // One value each, unlike vexa and rsi; several lines in a chart come from --compare.
        options.length = option_float("--length", a.length, kVexaLengthRange);
        options.phase = option_float("--phase", a.phase, kPhaseRange);
        options.rsi_length = option_float("--rsi-length", a.rsi_length, kRsiLengthRange);
        options.column = a.column;
        options.title = a.title;
        options.log = a.log;
        options.dates = chart_dates(a.from, a.to);
        if (!a.compare.empty()) options.compare = chart_comparison(a.compare);
        options.input = input_options(a, name);
        options.symbol = a.symbol;
        options.html = !a.html.empty();
        // The parser refuses --html together with -o, so when a page is asked for, a.output holds
        // only its default and can be passed over.
        const std::string& target = options.html ? a.html : a.output;
        const std::string input = a.files.empty() ? std::string(kStandardStream) : a.files[0];
        // Comes before the input is opened and the target written, since writing over the file
        // being read would destroy the data.
        check_not_input(input, target);
        InputFile in(input);
        // Kept in a named variable so that it lives through write_output; a temporary would be
        // gone before the first row was read.
        const auto progress = progress_for(targets_of(a, name), {input});
        // The chart is drawn into the stream that write_output supplies, so this code does not
        // open the target itself.
        write_output(target,
                     [&](std::ostream& out) { run_chart(in.stream(), in.name(), out, options); });
        return kExitOk;
    }
    if (name == "demo") {
        run_demo(a.output, std::cout);
        // The summary may still be in the stream's buffer after run_demo, so standard output is
        // checked once everything has been written to it.
        check_standard_output();
    }
    return kExitOk;
}

// The parser's messages can span lines, while the notes and errors of this tool take one line
// each.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Lets unknown_option tell a negative value, like the -50 of "--phase -50", from an option.
bool is_number(std::string_view text) { return parse_float(text).status == ParseStatus::ok; }

// The first argument after the command that looks like an option the
// command does not have: "--lenght", "--lenght=20".
std::string unknown_option(const CLI::App& command, int argc, char** argv) {
    // Skips the program's name and what stands before the command. If the command is not found,
    // first ends at argc, the loop below does not run and the result is empty.
    int first = 1;
    while (first < argc && command.get_name() != argv[first]) ++first;
    for (int k = first + 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        // After "--" the arguments are files, even those that begin with a dash.
        if (arg == "--") break;
        // Passes over values and file names, the single "-" that stands for a standard stream, and
        // negative numbers.
        if (arg.size() < 2 || arg[0] != '-' || is_number(arg)) continue;
        // Cuts off a value joined by "=": "--lenght=20" is looked up, and reported, as "--lenght".
        // Without "=", find gives npos and substr keeps the whole argument.
        const std::string name(arg.substr(0, arg.find('=')));
        if (command.get_option_no_throw(name) == nullptr) return name;
    }
    return {};
}

// The candidates for a suggestion. The parser keeps long names without their dashes, so these are
// put back to match what the user typed; short names such as -j are left out.
std::vector<std::string> long_options(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// The parser's words for an option or file given too often ("--compare: At
// Most 1 required but received 2") in the tool's own.
std::string plain_message(const std::string& text) {
    // This has to match the parser library's own wording. If the library words it differently, the
    // text is passed on unchanged.
    constexpr std::string_view kTooMany = ": At Most 1 required but received ";
    const std::size_t at = text.find(kTooMany);
    if (at == std::string::npos) return text;
    const std::string name = text.substr(0, at);
    const std::string count = text.substr(at + kTooMany.size());
    // A leading dash tells an option from a positional: "--compare: At Most 1 required but
    // received 2" becomes "--compare is given 2 times; give it once", while the same message for
    // "file" becomes "one file at most, and 2 are given".
    if (name.starts_with('-')) return name + " is given " + count + " times; give it once";
    return "one " + name + " at most, and " + count + " are given";
}

// Prints one line for a failed parse and returns kExitUsage on each path. It looks for the
// likeliest mistake first: a wrong command, then an unknown option, and then whatever the parser
// reported.
int usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    const auto selected = app.get_subcommands();
    if (selected.empty()) {
        // A first word without a dash was meant as a command, as in "qor vxa prices.csv". With no
        // arguments, or an option first, the parser's own message says more.
        if (argc > 1 && argv[1][0] != '-') {
            std::cerr << "qor: no command \"" << argv[1] << "\"; the commands are " << kCommands
                      << '\n';
        } else {
            std::cerr << "qor: " << one_line(e.what()) << " (see qor --help)\n";
        }
        return kExitUsage;
    }
    const CLI::App& command = *selected[0];
    const std::string name = "qor " + command.get_name();
    // Looked for before the parser's message is used, because a misspelt option can show up there
    // as another error: with "--ceof" in place of --coef, the parser may complain only that --coef
    // is required.
    const std::string unknown = unknown_option(command, argc, argv);
    if (!unknown.empty()) {
        const std::string nearest = nearest_option(unknown, long_options(command));
        std::cerr << name << ": unknown option " << unknown;
        if (nearest.empty()) {
            std::cerr << " (see " << name << " --help)\n";
        } else {
            std::cerr << "; did you mean " << nearest << "?\n";
        }
        return kExitUsage;
    }
    std::cerr << name << ": " << plain_message(one_line(e.what())) << " (see " << name
              << " --help)\n";
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Done before anything is read from or written to the standard streams.
    use_binary_standard_streams();
    // Must precede the first use of the streams, as a later call has no guaranteed effect. From
    // here on, C stdio and the C++ streams do not share a buffer, so output mixed between them
    // could come out of order.
    std::ios::sync_with_stdio(false);
    CLI::App app{"Runs the QOR indicators bar by bar over CSV price files.", "qor"};
    // Exactly one command, which is what lets the code after the parse take element 0 of the
    // subcommands unchecked.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("qor ") + QOR_VERSION);
    app.footer(std::string("Exit status: 0 on success, 1 for bad data or files, 2 for bad usage.\n"
                           "Examples:\n  qor demo -o out\n  qor vexa prices.csv -o average.csv\n"
                           "  qor rsi data/*.csv -o out -j 8\n\n") +
               kLayouts);

    // The Args objects are locals of main because the parser holds references into them until the
    // parse is over.
    Args vexa_args;
    CLI::App* vexa =
        add_command(app, "vexa", "Adaptive moving average of a price column.",
                    "  qor vexa --length 20 --phase 50 prices.csv -o average.csv\n"
                    "  qor vexa --length 10,20 --phase 0,50 prices.csv  (a column per pair)\n"
                    "  qor vexa long.csv -o average.csv         (one series per symbol)\n"
                    "  qor vexa --by none --column 3 prices.csv (one series, the third column)\n"
                    "  qor vexa --decimal , --thousands . --column Schluss kurse.csv\n"
                    "  qor vexa data/*.csv -o out -j 8          (out/NAME.csv for each)\n",
                    kEmptyCellNote);
    vexa->add_option("--length", vexa_args.length,
                     "smoothing length in bars, 1 to 1000000; several, separated by commas, "
                     "give a column each (with several phases: every length with every phase)")
        ->type_name("NUMBER")
        ->capture_default_str();
    vexa->add_option("--phase", vexa_args.phase,
                     "phase, -100 to 100; several, separated by commas, give a column each")
        ->type_name("NUMBER")
        ->capture_default_str();

    Args rsi_args;
    CLI::App* rsi = add_command(app, "rsi", "Smoothed relative strength index of a price column.",
                                "  qor rsi --length 10 --column Close prices.csv -o index.csv\n"
                                "  qor rsi --length 5,10,14 prices.csv     (a column per length)\n"
                                "  qor rsi --by ticker long.csv -o index.csv\n"
                                "  qor rsi data/*.csv -o out\n",
                                kEmptyCellNote);
    rsi->add_option("--length", rsi_args.length,
                    "length in bars, 1 to 32768; several, separated by commas, give a column each")
        ->type_name("NUMBER")
        ->capture_default_str();

    Args run_args;
    CLI::App* run = add_command(
        app, "run",
        "Several indicators over one read of the file: every column passed through, one column "
        "per indicator named after its settings (averages first, the projector's outputs last).",
        "  qor run --vexa 14 --vexa 50,phase=50 --rsi 14 prices.csv -o values.csv\n"
        "  qor run --vexa length=20 --rsi 5 --rsi 14 data/*.csv -o out\n"
        "  qor run --vexa 14 --tavo model.coef --columns open,close prices.csv\n",
        kEmptyCellNote);
    // An option bound to a vector would otherwise go on taking the words after it. With one value
    // per use and no extras, "--vexa 14 prices.csv" leaves prices.csv to be a file, and TakeAll
    // collects the values of repeated uses.
    run->add_option("--vexa", run_args.averages,
                    "an adaptive average, LENGTH[,phase=P] (length 1 to 1000000, phase -100 to "
                    "100); its column is average_length_L[_phase_P]; repeat for more")
        ->type_name("SETTING")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
    // Limited to one value per use for the same reason as --vexa.
    run->add_option("--rsi", run_args.indexes,
                    "an index, LENGTH (1 to 32768); its column is index_length_L; repeat for more")
        ->type_name("SETTING")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
    run->add_option("--tavo", run_args.coef,
                    "the projector of this coefficient file, as qor tavo runs it: inputs from "
                    "--columns, its columns output1..K after the indicators")
        ->type_name("COEF");
    add_projector_inputs(run, run_args);

    // The options that vexa, rsi and run share, each bound to that command's own Args. The pairs
    // hold pointers, so copying them in the loop still fills the originals.
    for (auto [command, args] :
         {std::pair{vexa, &vexa_args}, std::pair{rsi, &rsi_args}, std::pair{run, &run_args}}) {
        command->add_option("--column", args->column, kColumnHelp)->type_name("NAME|N");
        command->add_flag("--raw", args->raw, kRawHelp);
        command->add_flag("--ticks", args->ticks, kTicksHelp);
        add_order(command, *args);
        add_files(command, *args);
    }

    Args tavo_args;
    CLI::App* tavo = add_command(
        app, "tavo", "Linear projection of columns through a coefficient file.",
        "  qor tavo --coef model.coef --slot 2 --columns open,close prices.csv -o projected.csv\n"
        "  qor tavo --coef model.coef data/*.csv -o out -j 4\n");
    // Required here, while run can do without a projector and so leaves its --tavo optional.
    tavo->add_option("--coef", tavo_args.coef, "coefficient file")->type_name("FILE")->required();
    add_projector_inputs(tavo, tavo_args);
    tavo->add_flag("--raw", tavo_args.raw, kRawHelp);
    add_files(tavo, tavo_args);

    Args chart_args;
    // Set before -o is registered, because capture_default_str copies the value into the help at
    // that moment.
    chart_args.output = "chart.svg";
    CLI::App* chart = add_command(
        app, "chart", "SVG chart: price and adaptive average above, relative strength index below.",
        "  qor chart --compare length=5,14,50 --from 2024-01-01 prices.csv -o chart.svg\n"
        "  qor chart --symbol AAPL long.csv -o aapl.svg\n",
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
    chart
        ->add_option("--title", chart_args.title,
                     "title on top; default: the symbol with --symbol, else the file's name")
        ->type_name("TEXT");
    chart->add_flag("--log", chart_args.log, "logarithmic price axis");
    chart
        ->add_option("--from", chart_args.from,
                     "draw the rows from this date on (2024-03-15, 20240315 093000, 15.03.2024, "
                     "03/15/2024 09:30 AM, an ISO time with an offset or Z, or a Unix time; by "
                     "the date column); the indicators still run from the first row")
        ->type_name("DATE");
    chart->add_option("--to", chart_args.to, "draw the rows up to this date, that day included")
        ->type_name("DATE");
    chart
        ->add_option("--symbol", chart_args.symbol,
                     "the group to draw, when the file holds several")
        ->type_name("KEY");
    add_reading(chart, chart_args);
    add_order(chart, chart_args);
    // Kept so that --html can name it in excludes.
    CLI::Option* svg_output = chart
                                  ->add_option("-o,--output", chart_args.output,
                                               "SVG file to write (- for standard output)")
                                  ->type_name("FILE")
                                  ->capture_default_str();
    // The exclusion concerns options actually given, so the default chart.svg does not stand in
    // the way of --html.
    chart
        ->add_option("--html", chart_args.html,
                     "write an interactive HTML page here instead of the SVG: zoom and pan, a "
                     "crosshair with every value, candlesticks and volume when the file has "
                     "them; one file that needs no network")
        ->type_name("FILE")
        ->excludes(svg_output);
    // Zero files are allowed because run_command then reads standard input. The upper limit of one
    // is why it can use files[0] and ignore the rest of the vector.
    chart->add_option("file", chart_args.files, kFileHelp)->type_name("FILE")->expected(0, 1);

    Args demo_args;
    demo_args.output = ".";
    CLI::App* demo = add_command(
        app, "demo",
        "Runs the average and the index on a built-in series; writes DIR/demo.csv and DIR/demo.svg "
        "and prints a summary.",
        "  qor demo -o out\n");
    demo->add_option("-o,--output", demo_args.output,
                     "directory to write into (created if need be)")
        ->type_name("DIR")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, with exit code 0; app.exit prints
        // their text and returns that code.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage_error(app, e, argc, argv);
    }

    const std::string name = app.get_subcommands()[0]->get_name();
    // Only the Args of the command that was given has been filled in; the others still hold their
    // defaults, so the name must be paired with the right one. A command left out of this table
    // would parse and then end with success, having done nothing.
    const std::pair<const char*, const Args*> chosen[] = {
        {"vexa", &vexa_args}, {"rsi", &rsi_args},     {"run", &run_args},
        {"tavo", &tavo_args}, {"chart", &chart_args}, {"demo", &demo_args}};
    try {
        for (const auto& [command, args] : chosen) {
            if (name == command) return run_command(name, *args);
        }
    } catch (const UsageError& e) {
        // An option value rejected after the parse ends with the same status as a mistake the
        // parser found, so scripts need not tell the two apart.
        std::cerr << "qor " << name << ": " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        // Other exceptions count as trouble with the data or files.
        std::cerr << "qor " << name << ": " << e.what() << '\n';
        return kExitData;
    }
    return kExitOk;
}
