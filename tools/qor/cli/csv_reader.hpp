// Splits CSV text into records of fields, reading the stream in large blocks.
//
// The delimiter (comma, semicolon or tab) is the one found most often outside
// quotes in the first record; ties go to tab, then semicolon, then comma, so a
// semicolon file with decimal commas is not split at its commas. Fields may be
// quoted ("" stands for a quote inside one) and then hold delimiters and line
// ends. Lines may end in LF, CRLF or, as in old spreadsheet exports, CR alone
// (the first line end outside quotes decides which); blank lines are skipped;
// a UTF-8 byte order mark at the start is dropped, and UTF-16 text is refused
// with a message that says so. Unquoted fields lose surrounding blanks.
#pragma once

#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

class PartialReads;

// The delimiter of a record, by the rule above; ',' when it holds none.
char detect_delimiter(std::string_view record) noexcept;

class CsvReader {
  public:
    // `source` names the input in error messages. A stream over PartialReads
    // (a live input) is read as its bytes come, not in full blocks.
    CsvReader(std::istream& in, std::string source);

    // Moves to the next record that is not blank; false at the end of input.
    // Throws DataError for a read failure or a quoted field left open.
    bool next();

    // Fields of the current record; valid until the next call of next().
    std::span<const std::string_view> fields() const noexcept { return fields_; }

    // Line on which the current record starts, counting from 1.
    std::size_t line() const noexcept { return line_; }

    char delimiter() const noexcept { return delimiter_; }
    const std::string& source() const noexcept { return source_; }

  private:
    bool take_record(std::string_view& record, bool& has_quote);
    enum class Fast { record, blank, fallback };
    Fast next_plain();
    std::size_t next_quote();
    void refill();
    void detect_line_end();
    void split(std::string_view record);
    void split_quoted(std::string_view record);

    std::istream& in_;
    PartialReads* partial_;  // the stream's buffer when it is a live input
    std::string source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    bool eof_ = false;
    bool filled_ = false;       // the last read filled the buffer
    std::size_t searched_ = 0;  // the buffer holds no quote in [begin_, searched_) but at quote_at_
    std::size_t quote_at_ = static_cast<std::size_t>(-1);
    bool started_ = false;
    char delimiter_ = 0;
    char line_end_ = '\n';  // '\r' for a file whose lines end in CR alone
    bool line_end_known_ = false;
    std::size_t line_ = 0;
    std::size_t next_line_ = 1;
    std::size_t counted_lines_ = 1;  // lines counted for the progress shown
    std::vector<std::string_view> fields_;
    std::string unquoted_;  // the text of quoted fields, unescaped
};

}  // namespace qor::cli
