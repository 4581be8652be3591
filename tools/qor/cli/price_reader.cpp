/*
 * Reads a delimited file row by row and gives out its label, price and input columns. The
 * constructor does the set-up: it reads the first row, decides whether that is a header, and picks
 * the key, labels, values and other columns from the names and the first data row. After that
 * next() moves to a row and checks its width, and value(), label(), other() and key() read from
 * that row. Without a given format, value() detects the decimal mark and remembers it per value
 * column, so a file that mixes marks is refused with DataError. Column numbers are 0-based inside
 * and 1-based in messages and options.
 */
#include "cli/price_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "cli/errors.hpp"

namespace qor::cli {

namespace {

// Price column names in order of preference.
constexpr std::array<std::string_view, 5> kPriceNames = {"close", "price", "last", "closing price",
                                                         "adj close"};
// Compared with names that normalized() has put in lower case, so the entries here must be lower
// case too, with spaces for underscores.
constexpr std::array<std::string_view, 4> kLabelNames = {"date", "time", "datetime", "timestamp"};
constexpr std::array<std::string_view, 3> kKeyNames = {"symbol", "ticker", "code"};
// Headerless bar files: date and time text, then open, high, low, close and
// up to two more (volume, open interest or spread).
constexpr std::size_t kFewestBarColumns = 4;
constexpr std::size_t kMostBarColumns = 6;
constexpr std::size_t kCloseOfBar = 3;
constexpr std::size_t kQuotedCellMax = 40;
constexpr std::size_t kListedColumnsMax = 10;

// Formats that a cell the plain reading refused may be in, and the options
// that give them.
struct Suggestion {
    NumberFormat format;
    std::string_view options;
};
// The options text must yield exactly the format beside it when typed, as the messages tell the
// user to give it. The order here is the order in which a message lists them.
constexpr std::array<Suggestion, 7> kSuggestions = {{
    {{'.', 0}, "--decimal ."},
    {{',', 0}, "--decimal ,"},
    {{'.', ','}, "--thousands ,"},
    {{',', '.'}, "--decimal , --thousands ."},
    {{'.', ' '}, "--thousands ' '"},
    {{',', ' '}, "--decimal , --thousands ' '"},
    {{'.', '\''}, "--thousands \"'\""},
}};
constexpr NumberFormat kGroupedWithPoint{'.', ','};
constexpr NumberFormat kDecimalComma{',', 0};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A header name as matched: without surrounding blanks, quotes and angle
// brackets, in lower case, underscores read as spaces.
std::string normalized(std::string_view name) {
    // "<CLOSE>" becomes "close" and "Adj_Close" becomes "adj close", so both match kPriceNames.
    // Requested names go through here as well, so the two sides compare alike.
    const auto strip = [](char c) {
        return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>';
    };
    while (!name.empty() && strip(name.front())) name.remove_prefix(1);
    while (!name.empty() && strip(name.back())) name.remove_suffix(1);
    std::string text(name);
    for (char& c : text) c = c == '_' ? ' ' : lower(c);
    return text;
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) noexcept {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_char(std::string_view text, char c) noexcept {
    return std::memchr(text.data(), c, text.size()) != nullptr;
}

// -?digits,digits: the only form read as a decimal comma unasked.
bool is_decimal_comma(std::string_view cell) noexcept {
    // "105,77" and "-3,5" fit, "+3,5" and "1,234,567" do not. "1,234" fits too, so a semicolon or
    // tab file reads it as 1.234.
    cell = trim(cell);
    if (cell.starts_with('-')) cell.remove_prefix(1);
    const std::size_t comma = cell.find(',');
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return comma != std::string_view::npos && digits(cell.substr(0, comma)) &&
           digits(cell.substr(comma + 1));
}

// 1,234.56: grouped with a decimal point, which no decimal-comma file writes.
bool is_grouped_with_point(std::string_view cell) noexcept {
    // Both marks are required because a comma alone is ambiguous: "1,234" could be 1234 or 1.234.
    // "1.234,56" holds both but fails the parse, as its comma comes after the point.
    return has_char(cell, ',') && has_char(cell, '.') &&
           parse_number(cell, kGroupedWithPoint).status == ParseStatus::ok;
}

std::string quoted_cell(std::string_view cell) {
    std::string text = "\"";
    // The limit counts bytes of the cell itself, before printable() changes anything.
    text.append(printable(cell.substr(0, kQuotedCellMax)));
    if (cell.size() > kQuotedCellMax) text.append("...");
    text.push_back('"');
    return text;
}

// "; with --decimal , it reads as 105.77, with ...": the options other than
// `given` under which the cell is a number, and what it then reads as.
std::string format_hints(std::string_view cell, const std::optional<NumberFormat>& given) {
    std::string hints;
    // No format reads a cell without a digit: text columns cost one scan.
    if (std::none_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return hints;
    }
    // For "1,234" with no format given, two entries match: --decimal , reads 1.234 and --thousands
    // , reads 1234. Both are listed, and the choice is left to the user.
    for (const Suggestion& s : kSuggestions) {
        if (given && given->decimal == s.format.decimal && given->thousands == s.format.thousands) {
            continue;
        }
        // Only formats whose marks the cell holds: any format reads "2.5" alike.
        const bool uses_marks = (s.format.decimal == '.' || has_char(cell, ',')) &&
                                (s.format.thousands == 0 || has_char(cell, s.format.thousands) ||
                                 (s.format.thousands == ' ' && has_char(cell, '\xA0')));
        const std::string plain = uses_marks ? plain_text(cell, s.format) : std::string();
        // plain_text checks only the layout. A text such as "1e" or one too large for a float gets
        // through it, so the value is parsed before it is offered as a hint.
        if (plain.empty() || parse_float(plain).status != ParseStatus::ok) continue;
        hints += hints.empty() ? "; with " : ", with ";
        hints += std::string(s.options) + " it reads as " + plain;
    }
    return hints;
}

std::string listed(std::span<const std::string> names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text.append(", ");
        text.append(printable(name));
    }
    return text;
}

}  // namespace

PriceReader::PriceReader(std::istream& in, std::string source, const ColumnRequest& request)
    : csv_(in, std::move(source)), format_(request.format) {
    if (!csv_.next()) throw DataError(csv_.source() + ": no data rows");
    // Must be set before looks_numeric is first called, as that reads it. In a comma-separated
    // file an unquoted decimal comma would already have split the cell, so decimal commas are
    // detected only with ; or tab.
    decimal_commas_allowed_ = !format_ && (csv_.delimiter() == ';' || csv_.delimiter() == '\t');
    const auto fields = csv_.fields();
    const bool has_text = std::any_of(fields.begin(), fields.end(),
                                      [](std::string_view f) { return !trim(f).empty(); });
    // A row is a header only if it has some text and no cell that reads as a number. A row of
    // blank cells is therefore data.
    if (has_text && std::none_of(fields.begin(), fields.end(),
                                 [&](std::string_view f) { return looks_numeric(f); })) {
        has_header_ = true;
        header_line_ = csv_.line();
        for (const auto field : fields) {
            header_.emplace_back(trim(field));
            names_.push_back(normalized(field));
        }
        if (!csv_.next()) throw DataError(csv_.source() + ": no data rows after the header");
    }
    // A first data row may be wider than the header if the extra fields are empty. width_ covers
    // both, so it sizes the flag arrays below, while fields_ is the count that rows are held to.
    width_ = std::max(header_.size(), csv_.fields().size());
    fields_ = has_header_ ? header_.size() : csv_.fields().size();
    if (csv_.fields().size() > fields_) refuse_extra_fields();
    // The order of these steps matters. The key becomes a label, numeric_columns() leaves the
    // labels out, and primary_ has to be taken before choose_inputs appends to values_. A label
    // column that was asked for as a value is dropped from the labels, but one asked for as an
    // input stays a label too.
    choose_key(request.by);
    choose_labels();
    choose_values(request);
    primary_ = values_.size();
    std::vector<bool> is_value(width_, false);
    for (const std::size_t c : values_) is_value[c] = true;
    std::erase_if(labels_, [&](std::size_t c) { return is_value[c]; });
    choose_inputs(request);
    // One past the rightmost value or input column: the fewest fields a row may have. Label and
    // other columns do not count, so a row may end before them.
    for (const std::size_t c : values_) needed_ = std::max(needed_, c + 1);
    decimal_seen_.assign(values_.size(), 0);
    if (request.pass_others) choose_others();
    name_columns();
    check_row();
}

// A column given by 1-based number or by header name.
std::size_t PriceReader::resolve(const std::string& column) const {
    const std::string_view text = trim(column);
    // The reader already stands on the first data row, so with a header the error must name the
    // header's line instead.
    const std::size_t line = has_header_ ? header_line_ : csv_.line();
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Text made up wholly of digits is taken as a column number before any name is tried: "3"
    // gives index 2. Anything else, such as "-1" or "3a", is looked up as a name.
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
    const std::string wanted = normalized(text);
    const auto found = std::find(names_.begin(), names_.end(), wanted);
    if (found == names_.end()) {
        throw DataError(csv_.source() + ", line " + std::to_string(line) + ": no column \"" +
                        std::string(text) + "\"; the columns are " + listed(header_));
    }
    // When a name occurs twice in the header, the leftmost column is used.
    return static_cast<std::size_t>(found - names_.begin());
}

bool PriceReader::looks_numeric(std::string_view cell) const noexcept {
    // Makes the same tests as value() does later, so a column picked by its first cell is read by
    // the same rules. Empty cells and missing-value marks do not count as numbers here.
    if (format_) return parse_number(cell, *format_).status == ParseStatus::ok;
    if (parse_float(cell).status == ParseStatus::ok) return true;
    return is_grouped_with_point(cell) || (decimal_commas_allowed_ && is_decimal_comma(cell));
}

void PriceReader::choose_key(const std::string& by) {
    // Three cases: kNoGroups switches grouping off, another non-blank text names the column, and a
    // blank one takes the leftmost column with a name from kKeyNames. Without a header names_ is
    // empty, so a blank request finds no key.
    if (trim(by) == kNoGroups) return;
    if (!trim(by).empty()) {
        key_ = resolve(by);
        return;
    }
    const auto found = std::find_if(names_.begin(), names_.end(),
                                    [](const std::string& n) { return is_one_of(n, kKeyNames); });
    if (found != names_.end()) key_ = static_cast<std::size_t>(found - names_.begin());
}

void PriceReader::choose_labels() {
    for (std::size_t c = 0; c < names_.size(); ++c) {
        if (is_one_of(names_[c], kLabelNames) || c == key_) labels_.push_back(c);
    }
    // The key alone does not settle the labels; one more column with a date or time name is
    // needed. Otherwise the leading text columns are used.
    if (labels_.size() > (key_ == kNoColumn ? 0u : 1u)) return;
    labels_.clear();
    const auto first = csv_.fields();
    std::size_t c = 0;
    // The key column is passed over even when its cell is a number. With the first column as key,
    // "600519,2024-01-02,1500.5" has labels 0 and 1 and stops at the price.
    for (; c < first.size(); ++c) {
        const std::string_view cell = trim(first[c]);
        // A cell that an option reads as a number ends the text too.
        if (c != key_ &&
            (cell.empty() || looks_numeric(cell) || !format_hints(cell, format_).empty())) {
            break;
        }
        labels_.push_back(c);
    }
    // A key left of the stopping point was added by the loop; one at or after it is added here, so
    // it is listed once.
    if (key_ != kNoColumn && key_ >= c) labels_.push_back(key_);
}

// The columns, not labels, whose first data cell is a number.
std::vector<std::size_t> PriceReader::numeric_columns() const {
    std::vector<bool> is_label(width_, false);
    for (const std::size_t c : labels_) is_label[c] = true;
    const auto first = csv_.fields();
    std::vector<std::size_t> numeric;
    for (std::size_t c = 0; c < width_; ++c) {
        // The header can be wider than the first data row, hence the size test. The result is in
        // ascending order, which default_price relies on.
        if (c < first.size() && !is_label[c] && looks_numeric(first[c])) numeric.push_back(c);
    }
    return numeric;
}

void PriceReader::choose_values(const ColumnRequest& request) {
    // Requested columns are kept in the order given and skip the tests on the first data row; a
    // cell that is no number is then reported by value().
    for (const auto& column : request.columns) values_.push_back(resolve(column));
    if (!values_.empty()) return;
    const std::vector<std::size_t> numeric = numeric_columns();
    if (request.all_numeric) {
        refuse_optional_numbers(numeric, "give the option, or the inputs with --columns");
        values_ = numeric;
    } else {
        values_.push_back(default_price(numeric));
    }
    // Only the all_numeric branch can get here with nothing, as default_price returns a column or
    // throws. Later steps use values_.front(), so values_ must not be empty.
    if (values_.empty()) {
        throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) +
                        ": no column holds a number; choose one with --column");
    }
}

// The inputs after the value columns, chosen as the value columns of
// all_numeric are; the labels are chosen before, so they are the same.
void PriceReader::choose_inputs(const ColumnRequest& request) {
    for (const auto& column : request.inputs) values_.push_back(resolve(column));
    if (!request.inputs.empty() || !request.all_inputs) return;
    const std::vector<std::size_t> numeric = numeric_columns();
    refuse_optional_numbers(numeric, "give the option, or the inputs with --columns");
    if (numeric.empty()) {
        throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) +
                        ": no column holds a number; choose the inputs with --columns");
    }
    values_.insert(values_.end(), numeric.begin(), numeric.end());
}

// The price column without --column, by the rule at the top of the header.
std::size_t PriceReader::default_price(const std::vector<std::size_t>& numeric) {
    // The order of kPriceNames decides, not the order of the columns: in a file with "last" before
    // "close", close is taken. A name wins even if its first cell is empty.
    for (const std::string_view wanted : kPriceNames) {
        const auto found = std::find(names_.begin(), names_.end(), wanted);
        if (found != names_.end()) return static_cast<std::size_t>(found - names_.begin());
    }
    refuse_optional_numbers(numeric, "give the option, and the price column with --column");
    if (numeric.empty()) {
        throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) +
                        ": no column holds a number; choose one with --column");
    }
    if (numeric.size() == 1) return numeric[0];
    // Numeric columns straight after the leading text, up to the last column.
    const bool bar_layout = !has_header_ && !labels_.empty() && numeric.front() == labels_.size() &&
                            numeric.back() + 1 == numeric.front() + numeric.size() &&
                            numeric.back() + 1 == width_ && numeric.size() >= kFewestBarColumns &&
                            numeric.size() <= kMostBarColumns;
    // For "2024-01-02,09:30,10,12,9,11,500" the labels are 0 and 1 and the numeric columns 2 to 6.
    // They start right after the labels, have no gap and reach the last column, so numeric[3] is
    // index 5: column 6 with the close, 11. The note tells the user about this choice.
    if (bar_layout) {
        notes_.push_back(csv_.source() + ": no header; read column " +
                         std::to_string(numeric[kCloseOfBar] + 1) +
                         " as the close, the fourth of " + std::to_string(numeric.size()) +
                         " numeric columns in the order open, high, low, close"
                         " (choose another with --column)");
        return numeric[kCloseOfBar];
    }
    // This call throws, so no return follows it.
    ask_for_column(numeric);
}

// The rules by numeric columns must not pass over a column that an option
// would read as numbers: its values may well be the prices.
void PriceReader::refuse_optional_numbers(const std::vector<std::size_t>& numeric,
                                          std::string_view advice) const {
    const auto first = csv_.fields();
    // Labels and numeric columns are apart: when they make up the row,
    // there is nothing to look at.
    if (labels_.size() + numeric.size() >= first.size()) return;
    std::vector<bool> known(width_, false);  // labels and numbers, passed over here
    for (const std::size_t c : labels_) known[c] = true;
    for (const std::size_t c : numeric) known[c] = true;
    for (std::size_t c = 0; c < first.size(); ++c) {
        // In a comma file with the row 2024-01-02,"105,77",3 only the last column is numeric.
        // Without this check it would quietly be taken as the price, though 105,77 is a number
        // with --decimal ,.
        if (known[c]) continue;
        const std::string hints = format_hints(trim(first[c]), format_);
        if (hints.empty()) continue;
        // The hints begin with "; ", which is cut off here because they stand in brackets.
        throw DataError(where(c) + ": " + quoted_cell(trim(first[c])) +
                        " is a number only with an option (" + hints.substr(2) + "); " +
                        std::string(advice));
    }
}

void PriceReader::ask_for_column(const std::vector<std::size_t>& numeric) const {
    std::string text;
    for (std::size_t k = 0; k < numeric.size() && k < kListedColumnsMax; ++k) {
        if (k > 0) text += ", ";
        text += column_name(numeric[k]);
    }
    if (numeric.size() > kListedColumnsMax) text += ", ...";
    throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) + ": " +
                    std::to_string(numeric.size()) + " columns hold numbers (" + text +
                    ") and none is named close or price; choose the price with --column");
}

// "3 (Close)", or "3" without a header name.
std::string PriceReader::column_name(std::size_t column) const {
    std::string text = std::to_string(column + 1);
    if (column < header_.size() && !header_[column].empty()) {
        text += " (" + printable(header_[column]) + ")";
    }
    return text;
}

void PriceReader::choose_others() {
    std::vector<bool> taken(width_, false);
    for (const std::size_t c : labels_) taken[c] = true;
    // Only the value columns before primary_ are taken out; an input column that is no label is
    // still passed on among the others.
    for (std::size_t k = 0; k < primary_; ++k) taken[values_[k]] = true;
    for (std::size_t c = 0; c < width_; ++c) {
        if (!taken[c]) others_.push_back(c);
    }
    // others_ is in ascending order, so this count also splits it into the columns left of the
    // first value column and the rest.
    others_before_value_ = static_cast<std::size_t>(std::count_if(
        others_.begin(), others_.end(), [&](std::size_t c) { return c < values_.front(); }));
}

void PriceReader::name_columns() {
    const auto header_name = [&](std::size_t c) {
        return c < header_.size() && !header_[c].empty() ? header_[c]
                                                         : "column" + std::to_string(c + 1);
    };
    // Counts the label columns apart from the key, so a key between them does not shift the names:
    // date, key, time gives "date", "symbol", "time". A third one is "label3".
    std::size_t unnamed = 0;
    for (const std::size_t c : labels_) {
        if (has_header_) {
            label_names_.push_back(header_name(c));
        } else if (c == key_) {
            label_names_.emplace_back("symbol");
        } else {
            label_names_.push_back(unnamed == 0   ? "date"
                                   : unnamed == 1 ? "time"
                                                  : "label" + std::to_string(unnamed + 1));
            ++unnamed;
        }
    }
    for (const std::size_t c : others_) other_names_.push_back(header_name(c));
    for (std::size_t k = 0; k < values_.size(); ++k) {
        if (has_header_) {
            value_names_.push_back(header_name(values_[k]));
        } else if (k >= primary_) {
            value_names_.push_back("input" + std::to_string(k - primary_ + 1));
        } else {
            value_names_.push_back(primary_ == 1 ? "price" : "input" + std::to_string(k + 1));
        }
    }
}

bool PriceReader::next() {
    // The constructor has already read and checked the first data row. While pending_ is set, that
    // row is given out instead of reading the next, which would skip it.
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
    if (have > fields_) refuse_extra_fields();
    if (have >= needed_) return;
    // Always finds a column, since needed_ is one past the largest entry of values_ and the row is
    // shorter than that.
    const auto missing =
        std::find_if(values_.begin(), values_.end(), [&](std::size_t c) { return c >= have; });
    throw DataError(where(*missing) + ": the row has only " + std::to_string(have) +
                    (have == 1 ? " column" : " columns"));
}

// More fields than the header (or the first row) has: a comma left
// unquoted in a number, say, which would shift the columns. Empty fields at
// the end, as spreadsheets write them, are no data.
void PriceReader::refuse_extra_fields() const {
    const auto fields = csv_.fields();
    // Both callers have checked that the row has more than fields_ fields. With the header
    // date,close the row 2024-01-02,1,234.50 has three; the extra "234.50" stops it, where the
    // close would otherwise read as 1.
    const auto extra = fields.subspan(fields_);
    if (std::all_of(extra.begin(), extra.end(), [](std::string_view f) { return f.empty(); })) {
        return;
    }
    const char delimiter = csv_.delimiter();
    const std::string mark = delimiter == '\t' ? "tab" : std::string("'") + delimiter + "'";
    throw DataError(csv_.source() + ", line " + std::to_string(csv_.line()) + ": the row has " +
                    std::to_string(fields.size()) + " fields, but the " +
                    (has_header_ ? "header" : "first row") + " has " + std::to_string(fields_) +
                    "; a field that holds a " + mark + " must be quoted");
}

std::string PriceReader::where(std::size_t column) const {
    return csv_.source() + ", line " + std::to_string(csv_.line()) + ", column " +
           column_name(column);
}

std::string_view PriceReader::label(std::size_t k) const noexcept {
    const auto fields = csv_.fields();
    // check_row lets a row end before its label columns; such a label reads as empty.
    return labels_[k] < fields.size() ? fields[labels_[k]] : std::string_view{};
}

std::string_view PriceReader::other(std::size_t k) const noexcept {
    const auto fields = csv_.fields();
    return others_[k] < fields.size() ? fields[others_[k]] : std::string_view{};
}

std::string_view PriceReader::key() const {
    const auto fields = csv_.fields();
    // A row too short to hold the key is treated like one with a blank key and refused, so no row
    // is left without a group.
    const std::string_view cell = key_ < fields.size() ? trim(fields[key_]) : std::string_view{};
    if (cell.empty()) {
        throw DataError(where(key_) +
                        ": the group key is empty; give every row one, or read the "
                        "file as one series with --by none");
    }
    return cell;
}

float PriceReader::value(std::size_t k) {
    // No bounds check is needed: check_row has refused rows that end before a value column.
    const std::string_view cell = csv_.fields()[values_[k]];
    const ParsedFloat parsed = format_ ? parse_number(cell, *format_) : read_detected(k, cell);
    switch (parsed.status) {
        case ParseStatus::ok:
        case ParseStatus::empty:
            // For a missing cell parsed.value is NaN, which is how the caller sees the gap.
            return parsed.value;
        case ParseStatus::not_a_number:
            // Throws, so control does not run on into the next case.
            not_a_number(k, cell);
        case ParseStatus::out_of_range:
            break;
    }
    throw DataError(where(values_[k]) + ": " + quoted_cell(trim(cell)) +
                    " lies beyond the range of a float");
}

// Without a format: plain numbers, grouped ones with a decimal point, and in
// a semicolon or tab file decimal commas, where the column holds no point.
ParsedFloat PriceReader::read_detected(std::size_t k, std::string_view cell) {
    ParsedFloat parsed = parse_float(cell);
    // Here the point is the only decimal mark that can be read, so there is nothing to remember.
    // "1,234.56" gives 1234.56, while a quoted "1,234" stays not a number and is reported with its
    // possible readings.
    if (!decimal_commas_allowed_) {
        if (parsed.status == ParseStatus::not_a_number && is_grouped_with_point(cell)) {
            parsed = parse_number(cell, kGroupedWithPoint);
        }
        return parsed;
    }
    // 0 until a cell of this column shows its mark. "105" shows none and changes nothing; after
    // "105,77" a cell "3.5" throws, because one of the two marks must then mean something else.
    char& seen = decimal_seen_[k];
    const auto mark = [&](char decimal) {
        if (seen != 0 && seen != decimal) {
            throw DataError(where(values_[k]) + ": " + quoted_cell(trim(cell)) + " has a decimal " +
                            (decimal == ',' ? "comma" : "point") +
                            ", but the cells above it have decimal " +
                            (decimal == ',' ? "points" : "commas") +
                            "; give the file's decimal mark with --decimal");
        }
        seen = decimal;
    };
    if (parsed.status == ParseStatus::ok) {
        // A plain number such as "3.5" parses at once, so its point has to be recorded here or a
        // later comma in the column would go unnoticed. The scan is skipped once a point has been
        // seen.
        if (seen != '.' && has_char(trim(cell), '.')) mark('.');
    } else if (parsed.status == ParseStatus::not_a_number) {
        if (is_decimal_comma(cell)) {
            mark(',');
            parsed = parse_number(cell, kDecimalComma);
        } else if (is_grouped_with_point(cell)) {
            mark('.');
            parsed = parse_number(cell, kGroupedWithPoint);
        }
    }
    return parsed;
}

void PriceReader::not_a_number(std::size_t k, std::string_view cell) const {
    throw DataError(where(values_[k]) + ": " + quoted_cell(trim(cell)) + " is not a number" +
                    format_hints(cell, format_));
}

}  // namespace qor::cli
