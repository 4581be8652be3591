// Reads the rows of a price file: finds the header, the columns to read as
// numbers, the date or time columns to pass through and the group key.
//
// Header: the first record is a header when it holds text and no number.
// Names are matched after trimming blanks, quotes and angle brackets, in any
// case ("<CLOSE>", "\"Adj Close\"").
// Value columns: those requested, each by header name or by 1-based number;
// by default the first column named close, price, last, closing price or adj
// close (in that order); else the only numeric column; else, in a headerless
// file with 4 to 6 numeric columns after its date or time text (open, high,
// low, close and perhaps volume and more, as platforms export bars), the
// fourth, with a note saying so. Anything else is an error that lists the
// numeric columns. With all_numeric, every numeric column. Neither these
// rules nor all_numeric pass over a column that a number format option
// would read as numbers: that is an error naming the column and options.
// Label columns: those named date, time, datetime or timestamp, else the
// leading columns whose first data cell is text; the group key among them.
// Group key: the column named symbol, ticker or code, or the one requested;
// each key is its own series.
//
// Numbers: plain (1234.5) unless a format is given. Without one, two forms
// that cannot be misread are also taken: grouped with a decimal point
// ("1,234.56", as quoted exports write them), and, in a semicolon- or
// tab-separated file, decimal commas ("105,77") in a column that holds no
// decimal point. An empty cell, nan, inf and the missing-value marks (NA,
// N/A, #N/A, null, -) are missing bars: they read as NaN, which the
// indicators skip.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/csv_reader.hpp"
#include "cli/number.hpp"

namespace qor::cli {

// --by none: the whole file is one series.
inline constexpr std::string_view kNoGroups = "none";

struct ColumnRequest {
    std::vector<std::string> columns;  // names or 1-based numbers; empty: the default
    bool all_numeric = false;          // with no columns named: every numeric column
    std::string by;                    // group key by name or number, "none", or empty: the default
    std::optional<NumberFormat> format;  // none: plain, with the safe forms above
    bool pass_others = false;            // read the other columns as text to pass through
    // Columns read as numbers after the value columns (value k from
    // value_count() - inputs on), while they stay among the other columns:
    // by name or number, or with all_inputs and none named, every numeric
    // column as all_numeric chooses them. qor run's projector reads them.
    std::vector<std::string> inputs{};
    bool all_inputs = false;
};

class PriceReader {
  public:
    // Reads up to the first data row. Throws DataError for an input without
    // data rows or a column that cannot be found, UsageError for column 0.
    PriceReader(std::istream& in, std::string source, const ColumnRequest& request);

    const std::string& source() const noexcept { return csv_.source(); }
    std::span<const std::string> label_names() const noexcept { return label_names_; }
    std::span<const std::string> value_names() const noexcept { return value_names_; }
    std::size_t label_count() const noexcept { return labels_.size(); }
    // The value columns, then the inputs of the request.
    std::size_t value_count() const noexcept { return values_.size(); }
    std::size_t input_count() const noexcept { return values_.size() - primary_; }
    // What the reader chose that a user should hear of (the OHLC rule).
    std::span<const std::string> notes() const noexcept { return notes_; }

    // Moves to the next data row (the first call gives the first one); false
    // at the end. Throws DataError for a row that lacks a value column.
    bool next();

    // Line on which the current row starts.
    std::size_t line() const noexcept { return csv_.line(); }

    // Label k of the current row; empty when the row is too short for it.
    std::string_view label(std::size_t k) const noexcept;

    // Whether the file has a group key column, and the current row's key.
    // key() throws DataError naming the line when the key cell is empty.
    bool grouped() const noexcept { return key_ != kNoColumn; }
    std::string_view key() const;
    // Whether label k is the group key's column rather than a date or time.
    bool is_key_label(std::size_t k) const noexcept { return labels_[k] == key_; }

    // The columns neither labels nor values, in file order, when the request
    // asked for them; cell k of the current row as written (empty when the
    // row is too short for it).
    std::span<const std::string> other_names() const noexcept { return other_names_; }
    std::size_t other_count() const noexcept { return others_.size(); }
    std::string_view other(std::size_t k) const noexcept;
    // How many of the other columns come before the first value column.
    std::size_t others_before_value() const noexcept { return others_before_value_; }

    // Value k of the current row; NaN for a missing bar. Throws DataError for
    // a cell that is not a number (saying which option would read it) or lies
    // beyond the float range.
    float value(std::size_t k);

  private:
    static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

    std::size_t resolve(const std::string& column) const;
    bool looks_numeric(std::string_view cell) const noexcept;
    void choose_key(const std::string& by);
    void choose_labels();
    void choose_values(const ColumnRequest& request);
    void choose_inputs(const ColumnRequest& request);
    std::vector<std::size_t> numeric_columns() const;
    std::size_t default_price(const std::vector<std::size_t>& numeric);
    void refuse_optional_numbers(const std::vector<std::size_t>& numeric,
                                 std::string_view advice) const;
    [[noreturn]] void ask_for_column(const std::vector<std::size_t>& numeric) const;
    void choose_others();
    void name_columns();
    void check_row() const;
    void refuse_extra_fields() const;
    std::string where(std::size_t column) const;
    std::string column_name(std::size_t column) const;
    ParsedFloat read_detected(std::size_t k, std::string_view cell);
    [[noreturn]] void not_a_number(std::size_t k, std::string_view cell) const;

    CsvReader csv_;
    bool has_header_ = false;
    std::size_t header_line_ = 0;
    std::vector<std::string> header_;
    std::vector<std::string> names_;  // header names as matched: trimmed, lower case
    std::size_t width_ = 0;           // columns of the header or the first data row
    std::size_t fields_ = 0;          // fields a row may have: the header's, or the first row's
    std::vector<std::size_t> labels_;
    std::vector<std::size_t> values_;  // the value columns, then the inputs
    std::size_t primary_ = 0;          // how many of values_ are value columns
    std::vector<std::size_t> others_;
    std::size_t others_before_value_ = 0;
    std::size_t key_ = kNoColumn;
    std::size_t needed_ = 0;  // fields a row must have
    std::vector<std::string> label_names_;
    std::vector<std::string> value_names_;
    std::vector<std::string> other_names_;
    std::vector<std::string> notes_;
    std::optional<NumberFormat> format_;
    bool decimal_commas_allowed_ = false;  // semicolon or tab separated
    std::vector<char> decimal_seen_;       // per value column: '.', ',' or 0 while unknown
    bool pending_ = true;                  // the first data row is read but not handed out yet
};

}  // namespace qor::cli
