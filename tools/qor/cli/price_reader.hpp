// Reads the rows of a price file: finds the header, the columns to read as
// numbers and the date or time columns to pass through.
//
// Header: the first record is a header when it holds text and no number.
// Value columns: those requested, each by header name (any case) or by
// 1-based number; by default the column named "close", else the last column
// whose first data cell is a number (or, when all numeric columns are asked
// for, every such column). Label columns: those named date, time, datetime or
// timestamp, else the leading columns whose first data cell is text.
//
// An empty value cell is a missing bar: it reads as NaN, which the indicators
// skip like any price that is not finite.
#pragma once

#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/csv_reader.hpp"

namespace qor::cli {

struct ColumnRequest {
    std::vector<std::string> columns;  // names or 1-based numbers; empty: the default
    bool all_numeric = false;          // with no columns named: every numeric column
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
    std::size_t value_count() const noexcept { return values_.size(); }

    // Moves to the next data row (the first call gives the first one); false
    // at the end. Throws DataError for a row that lacks a value column.
    bool next();

    // Line on which the current row starts.
    std::size_t line() const noexcept { return csv_.line(); }

    // Label k of the current row; empty when the row is too short for it.
    std::string_view label(std::size_t k) const noexcept;

    // Whether value cell k of the current row is empty.
    bool is_empty(std::size_t k) const noexcept;

    // Value k of the current row; NaN for an empty cell. Throws DataError for
    // a cell that is not a number or lies beyond the float range.
    float value(std::size_t k) const;

  private:
    std::size_t resolve(const std::string& column) const;
    void choose_labels();
    void choose_values(const ColumnRequest& request);
    void name_columns();
    void check_row() const;
    std::string where(std::size_t column) const;

    CsvReader csv_;
    bool has_header_ = false;
    std::size_t header_line_ = 0;
    std::vector<std::string> header_;
    std::size_t width_ = 0;  // columns of the header or the first data row
    std::vector<std::size_t> labels_;
    std::vector<std::size_t> values_;
    std::size_t needed_ = 0;  // fields a row must have
    std::vector<std::string> label_names_;
    std::vector<std::string> value_names_;
    bool pending_ = true;  // the first data row is read but not handed out yet
};

}  // namespace qor::cli
