// Runs one subcommand over many input files, several at a time: each input
// gets its own output under the same base name in one directory, written as
// write_output writes it, so a file that fails leaves no output and the
// others are complete.
//
//   run_batch({"a.csv", "b/c.csv"}, "out", 8, run, report);  // out/a.csv, out/c.csv
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace qor::cli {

// Gets a note or an error message to show the user.
using Report = std::function<void(const std::string&)>;

// The work for one file: reads `in` (named `source` in messages), writes
// `out`, passes notes to `note`, and returns the rows it read.
using FileRun = std::function<std::size_t(std::istream& in, const std::string& source,
                                          std::ostream& out, const Report& note)>;

struct BatchResult {
    std::size_t failed = 0;     // files that could not be run
    bool usage_failed = false;  // some failed for bad usage (a column 0, say)
    std::size_t rows = 0;       // rows read from the files that ran
};

// Checks the inputs and the directory before anything runs: throws
// UsageError when an input is standard input, two share a base name, an
// output would replace its input or `dir` names something that is not a
// directory, and DataError when the directory cannot be made.
void check_batch(const std::vector<std::string>& inputs, const std::filesystem::path& dir);

// Runs check_batch, then every input on up to `jobs` threads. Each failure
// goes to `report` naming its file, each note as it comes; calls of `report`
// never overlap.
BatchResult run_batch(const std::vector<std::string>& inputs, const std::filesystem::path& dir,
                      unsigned jobs, const FileRun& run, const Report& report);

// Projector slots for files that run at once: each file holds one slot of
// its own while it runs (slots are independent across threads, a slot is
// not), taken in turn from `first` up, wrapping round within 1 to 10.
class SlotPool {
  public:
    SlotPool(int first, unsigned count);
    // At most as many files may run at once as the pool holds slots.
    unsigned size() const noexcept { return static_cast<unsigned>(slots_.size()); }

    // Holds a slot for as long as it lives.
    class Lease {
      public:
        explicit Lease(SlotPool& pool);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        int slot() const noexcept { return slot_; }

      private:
        SlotPool& pool_;
        int slot_;
    };

  private:
    std::mutex mutex_;
    std::vector<int> slots_;  // every slot of the pool
    std::vector<int> free_;
};

// Where the output of `input` goes in `dir`.
std::filesystem::path output_in(const std::filesystem::path& dir, const std::string& input);

}  // namespace qor::cli
