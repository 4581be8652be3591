#include "cli/csv_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/number.hpp"

namespace qor::cli {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 16;

// Line ends and quotes, and every delimiter a reader may detect, so that a
// cell never changes how its file is split.
constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (const unsigned char c : std::string_view(",;\t\"\r\n")) special[c] = true;
    return special;
}();

bool needs_quotes(std::string_view cell) noexcept {
    for (const char c : cell) {
        if (kSpecial[static_cast<unsigned char>(c)]) return true;
    }
    return !cell.empty() && (cell.front() == ' ' || cell.back() == ' ');
}

}  // namespace

CsvWriter::CsvWriter(std::ostream& out, bool live) : out_(out), buffer_(kBufferSize), live_(live) {}

char* CsvWriter::room(std::size_t bytes) {
    if (buffer_.size() - used_ < bytes) {
        flush();
        if (buffer_.size() < bytes) buffer_.resize(bytes);
    }
    return buffer_.data() + used_;
}

void CsvWriter::separate() {
    if (row_open_) {
        *room(1) = ',';
        ++used_;
    }
    row_open_ = true;
}

void CsvWriter::text(std::string_view cell) {
    separate();
    if (!needs_quotes(cell)) {
        // An empty view may hold a null pointer, which memcpy must not get.
        if (cell.empty()) return;
        std::memcpy(room(cell.size()), cell.data(), cell.size());
        used_ += cell.size();
        return;
    }
    // Every quote doubles, plus the two around the cell.
    const auto quotes = static_cast<std::size_t>(std::count(cell.begin(), cell.end(), '"'));
    char* at = room(cell.size() + quotes + 2);
    *at++ = '"';
    for (const char c : cell) {
        *at++ = c;
        if (c == '"') *at++ = '"';
    }
    *at++ = '"';
    used_ = static_cast<std::size_t>(at - buffer_.data());
}

void CsvWriter::number(float value) {
    separate();
    char* const at = room(kFloatTextMax);
    used_ = static_cast<std::size_t>(format_float(at, value) - buffer_.data());
}

void CsvWriter::blank() { separate(); }

void CsvWriter::end_row() {
    *room(1) = '\n';
    ++used_;
    row_open_ = false;
    if (live_) {
        flush();
        out_.flush();
    }
}

void CsvWriter::flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
}

}  // namespace qor::cli
