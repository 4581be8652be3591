// Option values of the subcommands: read like prices (straight into a float)
// and checked against the range the tool accepts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/number.hpp"
#include "qor/parameters.hpp"

namespace qor::cli {

using qor::kFirstSlot;
using qor::kLastSlot;
using qor::kPhaseRange;
using qor::kRsiLengthRange;
using qor::kVexaLengthRange;
using qor::Range;

// Throws UsageError naming the option for text that is not a number or a
// number outside the range.
float option_float(std::string_view option, std::string_view text, Range range);
// One or more numbers separated by commas, each read as option_float reads one.
std::vector<float> option_floats(std::string_view option, std::string_view text, Range range);

// A whole number from low to high, likewise.
int option_int(std::string_view option, std::string_view text, int low, int high);

// The number format of --decimal and --thousands (empty: not given); none
// when neither is given. --thousands . alone implies --decimal ,. Throws
// UsageError for other marks, or the same mark for both.
std::optional<NumberFormat> number_format(std::string_view decimal, std::string_view thousands);

// --order: "auto" (or empty) takes the bars oldest first by the rows'
// dates, "file" in the file's order; true for "file". Throws UsageError
// for anything else.
bool file_order(std::string_view order);

// The known option closest to a misspelled one (at most two edits, or a
// prefix of it), or empty.
std::string nearest_option(std::string_view unknown, std::span<const std::string> known);

// The items of a comma-separated list; none for an empty text.
std::vector<std::string> column_list(std::string_view text);

}  // namespace qor::cli
