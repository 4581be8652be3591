#include "cli/csv_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/errors.hpp"
#include "cli/number.hpp"

namespace qor::cli {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank_record(std::string_view record) noexcept {
    return std::all_of(record.begin(), record.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

const char* find(const char* first, const char* last, char c) noexcept {
    return static_cast<const char*>(std::memchr(first, c, static_cast<std::size_t>(last - first)));
}

}  // namespace

char detect_delimiter(std::string_view record) noexcept {
    // Candidates in the order that wins ties.
    constexpr std::array<char, 3> kCandidates = {'\t', ';', ','};
    std::array<std::size_t, 3> counts{};
    bool quoted = false;
    for (const char c : record) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        for (std::size_t k = 0; k < kCandidates.size(); ++k) counts[k] += c == kCandidates[k];
    }
    std::size_t best = kCandidates.size() - 1;
    for (std::size_t k = 0; k < kCandidates.size(); ++k) {
        if (counts[k] > counts[best]) best = k;
    }
    return counts[best] > 0 ? kCandidates[best] : ',';
}

CsvReader::CsvReader(std::istream& in, std::string source)
    : in_(in), source_(std::move(source)), buffer_(kBlockSize) {}

bool CsvReader::next() {
    std::string_view record;
    for (;;) {
        const std::size_t first_line = next_line_;
        if (!take_record(record)) return false;
        if (!started_) {
            started_ = true;
            if (record.starts_with(kByteOrderMark)) record.remove_prefix(kByteOrderMark.size());
        }
        if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
        line_ = first_line;
        if (!is_blank_record(record)) break;
    }
    if (delimiter_ == 0) delimiter_ = detect_delimiter(record);
    split(record);
    return true;
}

// Cuts the next record out of the buffer, up to a line end outside quotes,
// reading more input as needed.
bool CsvReader::take_record(std::string_view& record) {
    std::size_t scanned = 0;  // bytes of the record already searched
    bool quoted = false;
    std::size_t newlines = 0;
    for (;;) {
        const char* const base = buffer_.data();
        const char* const from = base + begin_ + scanned;
        const char* const last = base + end_;
        const char* const newline = find(from, last, '\n');
        const char* const stop = newline ? newline : last;
        if (find(from, stop, '"')) {
            quoted ^= (std::count(from, stop, '"') % 2) != 0;
        }
        if (newline && !quoted) {
            record = {base + begin_, static_cast<std::size_t>(newline - (base + begin_))};
            begin_ = static_cast<std::size_t>(newline - base) + 1;
            next_line_ += newlines + 1;
            return true;
        }
        if (newline) {  // a line end inside quotes belongs to the field
            ++newlines;
            scanned = static_cast<std::size_t>(newline - (base + begin_)) + 1;
            continue;
        }
        scanned = end_ - begin_;
        if (eof_) {
            if (quoted) {
                throw DataError(source_ + ", line " + std::to_string(next_line_) +
                                ": a quoted field is not closed");
            }
            if (begin_ == end_) return false;
            record = {base + begin_, end_ - begin_};
            begin_ = end_;
            next_line_ += newlines + 1;
            return true;
        }
        refill();
    }
}

void CsvReader::refill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    in_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
    if (in_.bad()) throw DataError("cannot read " + source_);
    const auto got = static_cast<std::size_t>(in_.gcount());
    end_ += got;
    eof_ = got == 0 || in_.eof();
}

void CsvReader::split(std::string_view record) {
    fields_.clear();
    if (record.find('"') != std::string_view::npos) {
        split_quoted(record);
        return;
    }
    const char* at = record.data();
    const char* const last = at + record.size();
    for (;;) {
        const char* const cut = find(at, last, delimiter_);
        const char* const stop = cut ? cut : last;
        fields_.push_back(trim({at, static_cast<std::size_t>(stop - at)}));
        if (!cut) return;
        at = cut + 1;
    }
}

void CsvReader::split_quoted(std::string_view record) {
    // Reserved up front: unescaped text is never longer than the record, so
    // the views into it stay valid while it fills.
    unquoted_.clear();
    unquoted_.reserve(record.size());
    std::size_t at = 0;
    const std::size_t size = record.size();
    const auto blank = [&](std::size_t k) {
        return k < size && record[k] != delimiter_ && (record[k] == ' ' || record[k] == '\t');
    };
    for (;;) {
        while (blank(at)) ++at;
        if (at < size && record[at] == '"') {
            const std::size_t start = unquoted_.size();
            ++at;
            for (;;) {
                const std::size_t quote = record.find('"', at);
                if (quote == std::string_view::npos) {
                    throw DataError(source_ + ", line " + std::to_string(line_) +
                                    ": a quoted field is not closed");
                }
                unquoted_.append(record.substr(at, quote - at));
                at = quote + 1;
                if (at < size && record[at] == '"') {
                    unquoted_.push_back('"');
                    ++at;
                    continue;
                }
                break;
            }
            // Anything but blanks between the closing quote and the delimiter
            // is kept as part of the field.
            while (at < size && record[at] != delimiter_) {
                if (!blank(at)) unquoted_.push_back(record[at]);
                ++at;
            }
            fields_.emplace_back(unquoted_.data() + start, unquoted_.size() - start);
        } else {
            const std::size_t cut = std::min(record.find(delimiter_, at), size);
            fields_.push_back(trim(record.substr(at, cut - at)));
            at = cut;
        }
        if (at >= size) return;
        ++at;  // past the delimiter
    }
}

}  // namespace qor::cli
