/*
 * Runs one callback over many input files on several threads and hands out projector slots to work
 * done at the same time. run_batch first has check_batch reject the whole list or create the
 * directory, so no file is opened before the names are known to fit. Its workers then draw indices
 * from one shared atomic counter, write through write_output and add to atomic totals, while a
 * mutex keeps reports apart. SlotPool has a mutex of its own: a Lease takes a slot off the free
 * list and its destructor puts it back.
 */
#include "cli/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "qor/parameters.hpp"

namespace qor::cli {

using qor::kFirstSlot;
using qor::kLastSlot;

// Clamping the count to kLastSlot keeps a slot from being listed twice. With slots 1 to 10, first
// 9 and count 3 give 9, 10, 1.
SlotPool::SlotPool(int first, unsigned count) {
    const unsigned slots = std::clamp(count, 1u, static_cast<unsigned>(kLastSlot));
    for (unsigned k = 0; k < slots; ++k) {
        slots_.push_back((first - kFirstSlot + static_cast<int>(k)) % kLastSlot + kFirstSlot);
    }
    // Stored in reverse because leases pop from the back, so `first` is the first slot handed out.
    free_.assign(slots_.rbegin(), slots_.rend());
}

// A lease never waits: no more files run at once than the pool has slots.
SlotPool::Lease::Lease(SlotPool& pool) : pool_(pool) {
    const std::lock_guard lock(pool_.mutex_);
    // The caller must keep live leases within size(): back() on an empty vector is undefined.
    slot_ = pool_.free_.back();
    pool_.free_.pop_back();
}

SlotPool::Lease::~Lease() {
    const std::lock_guard lock(pool_.mutex_);
    pool_.free_.push_back(slot_);
}

std::filesystem::path output_in(const std::filesystem::path& dir, const std::string& input) {
    return dir / std::filesystem::path(input).filename();
}

void check_batch(const std::vector<std::string>& inputs, const std::filesystem::path& dir) {
    std::set<std::filesystem::path> names;
    for (const auto& input : inputs) {
        if (input == kStandardStream) {
            throw UsageError("standard input cannot be one of several files");
        }
        // Outputs keep just the last path component, so a/x.csv and b/x.csv collide here, and a
        // path ending in a slash has no name at all.
        const std::filesystem::path name = std::filesystem::path(input).filename();
        if (name.empty()) throw UsageError(input + " is not a file name");
        if (!names.insert(name).second) {
            throw UsageError("two inputs are named " + name.string() + "; their outputs in " +
                             dir.string() + " would overwrite each other");
        }
    }
    // The error_code overload lets a directory that does not exist yet pass without an exception;
    // create_directories then sets the code afresh.
    std::error_code error;
    const auto status = std::filesystem::status(dir, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        throw UsageError("-o " + dir.string() +
                         " is a file; with several inputs it names a directory");
    }
    std::filesystem::create_directories(dir, error);
    if (error) throw DataError("cannot create " + dir.string() + ": " + error.message());
    // Every output against every input: one input may be a link to
    // another's output.
    std::map<std::pair<std::uint64_t, std::uint64_t>, const std::string*> read;
    for (const auto& input : inputs) {
        if (const auto id = file_id(input)) read.emplace(std::pair{id->device, id->inode}, &input);
    }
    for (const auto& input : inputs) {
        const std::string output = output_in(dir, input).string();
        const auto id = file_id(output);
        // An output that does not exist yet, or is not a regular file, has no input content to
        // lose.
        if (!id || !id->regular) continue;
        const auto found = read.find({id->device, id->inode});
        if (found != read.end()) refuse_replacing(*found->second, output);
    }
}

BatchResult run_batch(const std::vector<std::string>& inputs, const std::filesystem::path& dir,
                      unsigned jobs, const FileRun& run, const Report& report) {
    check_batch(inputs, dir);
    std::mutex reporting;
    const Report say = [&](const std::string& text) {
        const std::lock_guard lock(reporting);
        report(text);
    };
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> rows{0};
    std::atomic<bool> usage_failed{false};
    // Each next++ yields a different index, so no input runs twice. The catch must stay inside the
    // loop: an exception leaving a thread's function ends the program.
    const auto work = [&] {
        for (std::size_t k = next++; k < inputs.size(); k = next++) {
            const std::string& input = inputs[k];
            try {
                InputFile in(input);
                write_output(output_in(dir, input).string(), [&](std::ostream& out) {
                    rows += run(in.stream(), in.name(), out, say);
                });
            } catch (const std::exception& e) {
                ++failed;
                if (dynamic_cast<const UsageError*>(&e) != nullptr) usage_failed = true;
                const std::string text = e.what();
                // Most messages name the file already; the others get it.
                say(text.find(input) != std::string::npos ? text : input + ": " + text);
            }
        }
    };
    // The calling thread counts as one worker: 8 jobs for 3 inputs give 3 threads, two of them
    // started in the pool.
    const unsigned threads = static_cast<unsigned>(
        std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(inputs.size(), 1)));
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // The workers use this function's locals by reference, and the totals are final once they have
    // all joined.
    pool.clear();  // joins
    return {failed, usage_failed, rows};
}

}  // namespace qor::cli
