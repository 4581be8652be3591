#include "cli/price_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "cli/errors.hpp"
#include "cli/number.hpp"

namespace qor::cli {

namespace {

constexpr std::string_view kDefaultColumn = "close";
constexpr std::array<std::string_view, 4> kLabelNames = {"date", "time", "datetime", "timestamp"};
constexpr std::size_t kQuotedCellMax = 40;

bool same_name(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_number(std::string_view cell) noexcept {
    return parse_float(cell).status == ParseStatus::ok;
}

bool is_header(std::span<const std::string_view> fields) noexcept {
    const bool has_text = std::any_of(fields.begin(), fields.end(),
                                      [](std::string_view f) { return !trim(f).empty(); });
    return has_text && std::none_of(fields.begin(), fields.end(), is_number);
}

bool is_label_name(std::string_view name) noexcept {
    return std::any_of(kLabelNames.begin(), kLabelNames.end(),
                       [&](std::string_view n) { return same_name(trim(name), n); });
}

std::string quoted_cell(std::string_view cell) {
    std::string text = "\"";
    text.append(cell.substr(0, kQuotedCellMax));
    if (cell.size() > kQuotedCellMax) text.append("...");
    text.push_back('"');
    return text;
}

std::string listed(std::span<const std::string> names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text.append(", ");
        text.append(name);
    }
    return text;
}

}  // namespace

PriceReader::PriceReader(std::istream& in, std::string source, const ColumnRequest& request)
    : csv_(in, std::move(source)) {
    if (!csv_.next()) throw DataError(csv_.source() + ": no data rows");
    if (is_header(csv_.fields())) {
        has_header_ = true;
        header_line_ = csv_.line();
        for (const auto field : csv_.fields()) header_.emplace_back(trim(field));
        if (!csv_.next()) throw DataError(csv_.source() + ": no data rows after the header");
    }
    width_ = std::max(header_.size(), csv_.fields().size());
    choose_labels();
    choose_values(request);
    std::erase_if(labels_, [&](std::size_t c) {
        return std::find(values_.begin(), values_.end(), c) != values_.end();
    });
    for (const std::size_t c : values_) needed_ = std::max(needed_, c + 1);
    name_columns();
    check_row();
}

// A column given by 1-based number or by header name.
std::size_t PriceReader::resolve(const std::string& column) const {
    const std::string_view text = trim(column);
    const std::size_t line = has_header_ ? header_line_ : csv_.line();
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && error == std::errc{} && end == text.data() + text.size()) {
        if (number == 0) throw UsageError("there is no column 0: columns are numbered from 1");
        if (number > width_) {
            throw DataError(csv_.source() + ", line " + std::to_string(line) + ": no column " +
                            std::to_string(number) + ", the file has " + std::to_string(width_));
        }
        return number - 1;
    }
    if (!has_header_) {
        throw DataError(csv_.source() + ", line " + std::to_string(line) +
                        ": no header row to find column \"" + std::string(text) +
                        "\" in; give the column by number");
    }
    const auto found = std::find_if(header_.begin(), header_.end(),
                                    [&](const std::string& name) { return same_name(name, text); });
    if (found == header_.end()) {
        throw DataError(csv_.source() + ", line " + std::to_string(line) + ": no column \"" +
                        std::string(text) + "\"; the columns are " + listed(header_));
    }
    return static_cast<std::size_t>(found - header_.begin());
}

void PriceReader::choose_labels() {
    for (std::size_t c = 0; c < header_.size(); ++c) {
        if (is_label_name(header_[c])) labels_.push_back(c);
    }
    if (!labels_.empty()) return;
    const auto first = csv_.fields();
    for (std::size_t c = 0; c < first.size(); ++c) {
        const std::string_view cell = trim(first[c]);
        if (cell.empty() || is_number(cell)) break;
        labels_.push_back(c);
    }
}

void PriceReader::choose_values(const ColumnRequest& request) {
    for (const auto& column : request.columns) values_.push_back(resolve(column));
    if (!values_.empty()) return;
    const auto is_label = [&](std::size_t c) {
        return std::find(labels_.begin(), labels_.end(), c) != labels_.end();
    };
    const auto first = csv_.fields();
    const auto numeric = [&](std::size_t c) {
        return c < first.size() && !is_label(c) && is_number(first[c]);
    };
    if (request.all_numeric) {
        for (std::size_t c = 0; c < width_; ++c) {
            if (numeric(c)) values_.push_back(c);
        }
    } else {
        const auto close = std::find_if(header_.begin(), header_.end(), [](const std::string& n) {
            return same_name(n, kDefaultColumn);
        });
        if (close != header_.end()) {
            values_.push_back(static_cast<std::size_t>(close - header_.begin()));
            return;
        }
        for (std::size_t c = width_; c-- > 0;) {
            if (numeric(c)) {
                values_.push_back(c);
                break;
            }
        }
    }
    if (values_.empty()) {
        throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) +
                        ": no column holds a number; choose one with --column");
    }
}

void PriceReader::name_columns() {
    const auto header_name = [&](std::size_t c) {
        return c < header_.size() && !header_[c].empty() ? header_[c]
                                                         : "column" + std::to_string(c + 1);
    };
    for (std::size_t k = 0; k < labels_.size(); ++k) {
        if (has_header_) {
            label_names_.push_back(header_name(labels_[k]));
        } else {
            label_names_.push_back(k == 0   ? "date"
                                   : k == 1 ? "time"
                                            : "label" + std::to_string(k + 1));
        }
    }
    for (std::size_t k = 0; k < values_.size(); ++k) {
        if (has_header_) {
            value_names_.push_back(header_name(values_[k]));
        } else {
            value_names_.push_back(values_.size() == 1 ? "price" : "input" + std::to_string(k + 1));
        }
    }
}

bool PriceReader::next() {
    if (pending_) {
        pending_ = false;
        return true;
    }
    if (!csv_.next()) return false;
    check_row();
    return true;
}

void PriceReader::check_row() const {
    const std::size_t have = csv_.fields().size();
    if (have >= needed_) return;
    const auto missing =
        std::find_if(values_.begin(), values_.end(), [&](std::size_t c) { return c >= have; });
    throw DataError(where(*missing) + ": the row has only " + std::to_string(have) +
                    (have == 1 ? " column" : " columns"));
}

std::string PriceReader::where(std::size_t column) const {
    std::string text = csv_.source() + ", line " + std::to_string(csv_.line()) + ", column " +
                       std::to_string(column + 1);
    if (column < header_.size() && !header_[column].empty()) text += " (" + header_[column] + ")";
    return text;
}

std::string_view PriceReader::label(std::size_t k) const noexcept {
    const auto fields = csv_.fields();
    return labels_[k] < fields.size() ? fields[labels_[k]] : std::string_view{};
}

bool PriceReader::is_empty(std::size_t k) const noexcept {
    return trim(csv_.fields()[values_[k]]).empty();
}

float PriceReader::value(std::size_t k) const {
    const std::string_view cell = csv_.fields()[values_[k]];
    const ParsedFloat parsed = parse_float(cell);
    switch (parsed.status) {
        case ParseStatus::ok:
        case ParseStatus::empty:
            return parsed.value;
        case ParseStatus::not_a_number:
            throw DataError(where(values_[k]) + ": " + quoted_cell(trim(cell)) +
                            " is not a number");
        case ParseStatus::out_of_range:
            break;
    }
    throw DataError(where(values_[k]) + ": " + quoted_cell(trim(cell)) +
                    " lies beyond the range of a float");
}

}  // namespace qor::cli
