// Writes comma-separated rows through one large buffer, numbers in their
// shortest round-trip form.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>
#include <vector>

namespace qor::cli {

class CsvWriter {
  public:
    // A live writer hands every row to the stream, and flushes it, as the
    // row ends: for a reader that waits for each row as it comes.
    explicit CsvWriter(std::ostream& out, bool live = false);

    // A text cell, quoted when it holds a delimiter (comma, semicolon, tab),
    // a quote, a line end or blanks at either end (which a reader strips).
    void text(std::string_view cell);
    void number(float value);
    void blank();
    void end_row();

    // Hands the buffered bytes to the stream. Call it at the end: nothing is
    // flushed on destruction, so a failed run adds no partial buffer.
    void flush();

  private:
    char* room(std::size_t bytes);
    void separate();

    std::ostream& out_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool row_open_ = false;
    bool live_ = false;
};

}  // namespace qor::cli
