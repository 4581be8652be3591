#include "cli/csv_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/live_input.hpp"
#include "cli/number.hpp"
#include "cli/progress.hpp"

namespace qor::cli {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
// Small inputs (a pipe, a short file) need no large block: the buffer starts
// here and doubles up to kBlockSize with each read that fills it.
constexpr std::size_t kFirstBlockSize = std::size_t{1} << 14;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Le = "\xFF\xFE";
constexpr std::string_view kUtf16Be = "\xFE\xFF";

// Text in UTF-16 without a byte order mark: ASCII with a zero byte beside
// every character, as the first two characters show.
bool looks_utf16(std::string_view head) noexcept {
    if (head.size() < 4) return false;
    const auto ascii = [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; };
    const bool little = ascii(head[0]) && head[1] == 0 && ascii(head[2]) && head[3] == 0;
    const bool big = head[0] == 0 && ascii(head[1]) && head[2] == 0 && ascii(head[3]);
    return little || big;
}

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
    std::size_t best = 0;
    for (std::size_t k = 1; k < kCandidates.size(); ++k) {
        if (counts[k] > counts[best]) best = k;
    }
    return counts[best] > 0 ? kCandidates[best] : ',';
}

CsvReader::CsvReader(std::istream& in, std::string source)
    : in_(in),
      partial_(dynamic_cast<PartialReads*>(in.rdbuf())),
      source_(std::move(source)),
      buffer_(kFirstBlockSize) {}

bool CsvReader::next() {
    std::string_view record;
    bool has_quote = false;
    for (;;) {
        if (delimiter_ != 0) {
            const Fast fast = next_plain();
            if (fast == Fast::record) return true;
            if (fast == Fast::blank) continue;
        }
        const std::size_t first_line = next_line_;
        if (!take_record(record, has_quote)) return false;
        if (!started_) {
            started_ = true;
            if (record.starts_with(kByteOrderMark)) record.remove_prefix(kByteOrderMark.size());
        }
        if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
        line_ = first_line;
        if (!is_blank_record(record)) break;
    }
    if (delimiter_ == 0) delimiter_ = detect_delimiter(record);
    if (has_quote) {
        split_quoted(record);
    } else {
        split(record);
    }
    return true;
}

// The common case in one pass: a record that lies whole in the buffer before
// the next quote is split while its line end is searched for.
CsvReader::Fast CsvReader::next_plain() {
    const char* const base = buffer_.data();
    const char* const last = base + next_quote();
    const char* field = base + begin_;
    fields_.clear();
    for (const char* p = field; p < last; ++p) {
        if (*p == delimiter_) {
            fields_.push_back(trim({field, static_cast<std::size_t>(p - field)}));
            field = p + 1;
        } else if (*p == line_end_) {
            const char* const stop = p > field && p[-1] == '\r' ? p - 1 : p;
            fields_.push_back(trim({field, static_cast<std::size_t>(stop - field)}));
            begin_ = static_cast<std::size_t>(p - base) + 1;
            line_ = next_line_++;
            // Blank: nothing but spaces, tabs and CR, as in is_blank_record.
            const bool empty = std::all_of(fields_.begin(), fields_.end(),
                                           [](std::string_view f) { return f.empty(); });
            return empty && (fields_.size() == 1 || delimiter_ == '\t') ? Fast::blank
                                                                        : Fast::record;
        }
    }
    return Fast::fallback;
}

// Cuts the next record out of the buffer, up to a line end outside quotes,
// reading more input as needed.
bool CsvReader::take_record(std::string_view& record, bool& has_quote) {
    std::size_t scanned = 0;  // bytes of the record already searched
    bool quoted = false;
    has_quote = false;
    std::size_t newlines = 0;
    for (;;) {
        const char* const base = buffer_.data();
        const char* const from = base + begin_ + scanned;
        const char* const last = base + end_;
        const char* const newline = find(from, last, line_end_);
        const char* const stop = newline ? newline : last;
        if (next_quote() < static_cast<std::size_t>(stop - base)) {
            has_quote = true;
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
                                ": a quote is not closed");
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

// Where the next quote at or after begin_ lies, end_ when the buffer holds
// none. Most price files hold none, so the buffer is searched once rather
// than record by record: no quote lies in [begin_, searched_) but the one
// at quote_at_, if any.
std::size_t CsvReader::next_quote() {
    if ((quote_at_ == kNone && searched_ < end_) || (quote_at_ != kNone && quote_at_ < begin_)) {
        const char* const base = buffer_.data();
        const std::size_t from = std::max(begin_, searched_);
        const char* const quote = find(base + from, base + end_, '"');
        quote_at_ = quote ? static_cast<std::size_t>(quote - base) : kNone;
        searched_ = quote ? quote_at_ + 1 : end_;
    }
    return quote_at_ == kNone ? end_ : quote_at_;
}

void CsvReader::refill() {
    // The lines handed out since the last block, for the progress shown.
    count_read(0, next_line_ - counted_lines_);
    counted_lines_ = next_line_;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        searched_ = searched_ > begin_ ? searched_ - begin_ : 0;
        quote_at_ = quote_at_ != kNone && quote_at_ >= begin_ ? quote_at_ - begin_ : kNone;
        begin_ = 0;
    }
    if (end_ == buffer_.size() || (filled_ && buffer_.size() < kBlockSize)) {
        buffer_.resize(buffer_.size() * 2);
    }
    if (partial_ != nullptr) {
        const std::size_t got = partial_->read_some(buffer_.data() + end_, buffer_.size() - end_);
        count_read(got, 0);
        end_ += got;
        eof_ = got == 0;
        filled_ = end_ == buffer_.size();
        if (!line_end_known_) detect_line_end();
        return;
    }
    errno = 0;
    in_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
    if (in_.bad()) {
        throw DataError("cannot read " + source_ + (errno != 0 ? ": " + system_reason(errno) : ""));
    }
    const auto got = static_cast<std::size_t>(in_.gcount());
    count_read(got, 0);
    filled_ = end_ + got == buffer_.size();
    end_ += got;
    eof_ = got == 0 || in_.eof();
    if (!line_end_known_) detect_line_end();
}

// The first line end outside quotes in the first block: CR alone makes CR
// the line end of the whole file; LF or CRLF keep LF, so that a CR inside
// quotes, or one before LF, stays as it is read today.
void CsvReader::detect_line_end() {
    const std::string_view head(buffer_.data() + begin_, end_ - begin_);
    if (head.starts_with(kUtf16Le) || head.starts_with(kUtf16Be) || looks_utf16(head)) {
        throw DataError(source_ + ": file is UTF-16; save it as UTF-8");
    }
    bool quoted = false;
    for (std::size_t k = 0; k < head.size(); ++k) {
        const char c = head[k];
        if (c == '"') quoted = !quoted;
        if (quoted || (c != '\r' && c != '\n')) continue;
        if (c == '\r' && k + 1 == head.size() && !eof_) return;  // decided by the next block
        line_end_ = c == '\r' && (k + 1 == head.size() || head[k + 1] != '\n') ? '\r' : '\n';
        line_end_known_ = true;
        return;
    }
    line_end_known_ = eof_ || head.size() >= kBlockSize;
}

// Fields of price files are short: a plain loop beats a memchr call per field.
void CsvReader::split(std::string_view record) {
    fields_.clear();
    const char* at = record.data();
    const char* const last = at + record.size();
    for (const char* p = at;; ++p) {
        if (p == last || *p == delimiter_) {
            fields_.push_back(trim({at, static_cast<std::size_t>(p - at)}));
            if (p == last) return;
            at = p + 1;
        }
    }
}

void CsvReader::split_quoted(std::string_view record) {
    fields_.clear();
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
                                    ": a quote is not closed");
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
