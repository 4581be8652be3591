/*
 * Turns the inputs and output a command line names into calls of one FileRun. run_files first
 * rejects combinations that don't go together, then sends zero or one input through run_single and
 * several through run_batch. Paths are settled and checked before any output is opened, so a
 * refused run writes nothing. Failures of a single input leave as exceptions, while those of a
 * batch come back as counts that become the exit status.
 */
#include "cli/dispatch.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cli/errors.hpp"
#include "cli/live_input.hpp"

namespace qor::cli {

std::string single_input(const FileTargets& targets) {
    if (!targets.follow.empty()) return targets.follow;
    return targets.files.empty() ? std::string(kStandardStream) : targets.files[0];
}

bool live_input(const FileTargets& targets) {
    // Several named files never count as live, whatever they are; no file at all is judged as
    // standard input.
    return !targets.follow.empty() || (targets.files.size() <= 1 && is_live(single_input(targets)));
}

std::string single_output(const std::string& output, const std::string& input) {
    std::error_code ignored;
    // A failed directory test counts as "not a directory", so the path is passed on and opening it
    // reports the error.
    if (output == kStandardStream || !std::filesystem::is_directory(output, ignored)) return output;
    if (input == kStandardStream) {
        throw UsageError("-o " + output +
                         " is a directory, and standard input has no name to "
                         "write under there; give -o FILE");
    }
    return output_in(output, input).string();
}

std::unique_ptr<Progress> progress_for(const FileTargets& targets,
                                       const std::vector<std::string>& inputs) {
    const bool output_on_terminal = targets.output == kStandardStream && ::isatty(STDOUT_FILENO);
    if (targets.quiet || !::isatty(STDERR_FILENO) || output_on_terminal || live_input(targets)) {
        return nullptr;
    }
    ProgressTotal total{0, inputs.size()};
    for (const auto& input : inputs) {
        std::error_code error;
        const auto size = input == kStandardStream ? 0 : std::filesystem::file_size(input, error);
        if (error || size == 0) {
            // One unknown or empty size voids the sum: files of 300 and 0 bytes give 0, not 300.
            total.bytes = 0;  // the time left is not known
            break;
        }
        total.bytes += size;
    }
    return std::make_unique<Progress>(STDERR_FILENO, "qor " + targets.command, total);
}

namespace {

// One input to one output: a live feed as it comes, a file with progress.
void run_single(const FileTargets& targets, const FileRun& run, const Report& report) {
    const std::string input = single_input(targets);
    const std::string output = single_output(targets.output, input);
    // Needs the resolved path: with a directory as -o, only the file inside it can clash with the
    // input.
    check_not_input(input, output);
    if (!targets.also_read.empty()) check_not_input(targets.also_read, output);
    if (live_input(targets)) {
        // A followed file has no end of its own, so a signal has to end the run; other live input
        // ends with its stream.
        if (!targets.follow.empty()) stop_on_signals();
        const std::unique_ptr<PartialReads> reads =
            targets.follow.empty() ? live_reads(input) : std::make_unique<FollowedFile>(input);
        // The stream only borrows the buffer, so `reads` must outlive it.
        std::istream in(reads.get());
        const std::string source = input == kStandardStream ? "standard input" : input;
        write_output(output, [&](std::ostream& out) { run(in, source, out, report); });
        return;
    }
    // Opened before the output, so a missing input fails before a temporary file is made.
    InputFile in(input);
    const auto progress = progress_for(targets, {input});
    write_output(output, [&](std::ostream& out) { run(in.stream(), in.name(), out, report); });
}

}  // namespace

int run_files(const FileTargets& targets, const FileRun& run, const Report& report) {
    if (!targets.follow.empty() && !targets.files.empty()) {
        throw UsageError("--follow names the file to read; give no other input file");
    }
    if (targets.files.size() <= 1) {
        run_single(targets, run, report);
        return kExitOk;
    }
    if (targets.output == kStandardStream) {
        throw UsageError("several input files need -o DIR for their outputs");
    }
    if (!targets.also_read.empty()) {
        // Every output is checked before the batch starts, so a clash with the last file stops the
        // first too.
        for (const auto& input : targets.files) {
            check_not_input(targets.also_read, output_in(targets.output, input).string());
        }
    }
    auto progress = progress_for(targets, targets.files);
    const BatchResult result = run_batch(targets.files, targets.output, targets.jobs, run, report);
    progress.reset();
    if (result.failed == 0) return kExitOk;
    // Bad usage outranks bad data: two failures, one of each kind, give 2.
    return result.usage_failed ? kExitUsage : kExitData;
}

}  // namespace qor::cli
