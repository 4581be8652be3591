// Runs a command over the inputs its command line names: one file (or
// standard input) to one output, a live feed row by row, a followed file
// until a signal, or several files into a directory, several at a time.
//
//   FileTargets targets{"vexa"};
//   targets.files = {"a.csv", "b.csv"};
//   targets.output = "out";
//   run_files(targets, file_run(VexaOptions{}, run_vexa), report);
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/batch.hpp"
#include "cli/commands.hpp"
#include "cli/files.hpp"
#include "cli/progress.hpp"

namespace qor::cli {

// The inputs and output of a command.
struct FileTargets {
    std::string command;             // as the progress line names it: vexa, run, ...
    std::vector<std::string> files;  // none: standard input
    std::string follow;              // read as it grows, in place of files
    std::string output = std::string(kStandardStream);  // a file, a directory, or -
    unsigned jobs = 1;                                  // files at a time, with several
    bool quiet = false;                                 // no progress shown
    // A file the command reads besides its inputs (the projector's
    // coefficients), which no output may replace either.
    std::string also_read;
};

// The input of a run with one input: the followed file, the one named, or
// "-" when none is.
std::string single_input(const FileTargets& targets);

// A followed file, or one input that is no regular file, arrives while the
// tool runs: each row is written out as it is computed.
bool live_input(const FileTargets& targets);

// Where the output of one input goes: `output`, or the input's name in it
// when it is a directory. Throws UsageError for standard input into a
// directory.
std::string single_output(const std::string& output, const std::string& input);

// Progress of a run over `inputs` on standard error, when that is a
// terminal that the output does not go to and the input is no live feed;
// else none.
std::unique_ptr<Progress> progress_for(const FileTargets& targets,
                                       const std::vector<std::string>& inputs);

// Runs `run` over the targets' inputs: one as ever, several into the
// output directory. Failures of one of several files go to `report`, which
// also gets every note; those of one file are thrown. Returns the exit
// status: 0, or for several files 1 when some failed for their data, 2
// when some failed for bad usage. Throws UsageError for inputs and output
// that do not go together.
int run_files(const FileTargets& targets, const FileRun& run, const Report& report);

// A command's work on one stream, with the notes of that file, counted
// for the progress when done.
template <class Options, class Command>
FileRun file_run(Options options, Command command) {
    return [options, command](std::istream& in, const std::string& source, std::ostream& out,
                              const Report& note) {
        Options mine = options;
        mine.input.note = note;
        const std::size_t rows = command(in, source, out, mine);
        count_file_done();
        return rows;
    };
}

// The slot the projector of a command's options loads into.
inline int& projector_slot(TavoOptions& options) { return options.slot; }
inline int& projector_slot(RunOptions& options) { return options.projector->slot; }

// A command that loads the projector, over the targets' inputs: files that
// run at once each hold a slot of their own, from the options' slot on, so
// at most 10 run at a time.
template <class Options, class Command>
int run_on_slots(FileTargets targets, Options options, Command command, const Report& report) {
    SlotPool slots(projector_slot(options), targets.files.size() > 1 ? targets.jobs : 1);
    targets.jobs = slots.size();
    const FileRun run = file_run(
        options, [&](std::istream& in, const std::string& source, std::ostream& out, Options mine) {
            const SlotPool::Lease lease(slots);
            projector_slot(mine) = lease.slot();
            return command(in, source, out, mine);
        });
    return run_files(targets, run, report);
}

}  // namespace qor::cli
