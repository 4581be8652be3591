// Group keys read from Arrow arrays (key_numbers.hpp's Reader): text as
// utf8 or binary with 32- or 64-bit offsets or as views (polars' own),
// integers (each key its bytes: equal bytes, equal integers of one type),
// and dictionaries of either with codes of any integer type (pyarrow's
// dictionary arrays, polars' Categorical and Enum), read by code: each
// entry of a dictionary has one identity, so that its rows are numbered
// from the identity cache without reading their key again. A null row, or
// a code whose entry is null, is a missing key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "arrow_c.hpp"
#include "key_numbers.hpp"

namespace qor::python::keys {

// How an array keeps its rows' keys: text by offsets or views, or integers
// of a fixed size.
enum class KeyForm : std::uint8_t { offsets32, offsets64, views, fixed };

// The codes of a dictionary, by Arrow's format of integers ('\0': none).
using CodeFormat = char;

inline bool is_code_format(std::string_view format) {
    return format.size() == 1 && std::string_view("cCsSiIlL").find(format[0]) != std::string_view::npos;
}

// The bytes of one integer of Arrow's format (one of is_code_format's).
inline std::size_t integer_bytes(char format) {
    switch (format) {
        case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': return 4;
        default: return 8;
    }
}

inline std::optional<KeyForm> key_form(std::string_view format) {
    if (format == "u" || format == "z") return KeyForm::offsets32;
    if (format == "U" || format == "Z") return KeyForm::offsets64;
    if (format == "vu" || format == "vz") return KeyForm::views;
    if (is_code_format(format)) return KeyForm::fixed;
    return std::nullopt;
}


// An array's buffers as text: row i (counted from the buffers' start, the
// array's offset included) through key_at.
struct KeyBuffers {
    const std::uint8_t* valid = nullptr;
    const unsigned char* index = nullptr;  // offsets, or 16-byte views
    const unsigned char* bytes = nullptr;  // the offsets' text
    const unsigned char* const* data = nullptr;  // the views' longer text
    std::size_t data_buffers = 0;
    std::size_t item = 0;  // the bytes of a fixed-size key
    std::size_t offset = 0, length = 0;
};

// Arrow's layout of a view: its size, then the text itself up to 12 bytes,
// else its first 4 bytes, the data buffer and the offset in it.
constexpr std::size_t kViewBytes = 16;
constexpr std::int32_t kInlineView = 12;

// The buffers of `a` as keys of `form` (integers of `item` bytes for
// fixed); nothing when they are not laid out so.
inline std::optional<KeyBuffers> key_buffers(const arrow::Array& a, KeyForm form,
                                             std::size_t item) {
    if (a.length < 0 || a.offset < 0 || a.buffers == nullptr) return std::nullopt;
    KeyBuffers t;
    t.valid = a.null_count != 0 ? static_cast<const std::uint8_t*>(a.buffers[0]) : nullptr;
    t.offset = static_cast<std::size_t>(a.offset);
    t.length = static_cast<std::size_t>(a.length);
    if (form == KeyForm::views) {
        // Validity, views, the data buffers, and last their sizes.
        if (a.n_buffers < 3) return std::nullopt;
        t.index = static_cast<const unsigned char*>(a.buffers[1]);
        t.data = reinterpret_cast<const unsigned char* const*>(a.buffers + 2);
        t.data_buffers = static_cast<std::size_t>(a.n_buffers - 3);
    } else if (form == KeyForm::fixed) {
        if (a.n_buffers != 2) return std::nullopt;  // validity, values
        t.index = static_cast<const unsigned char*>(a.buffers[1]);
        t.item = item;
    } else {
        if (a.n_buffers != 3) return std::nullopt;  // validity, offsets, text
        t.index = static_cast<const unsigned char*>(a.buffers[1]);
        t.bytes = static_cast<const unsigned char*>(a.buffers[2]);
    }
    if (t.length != 0 && t.index == nullptr) return std::nullopt;
    return t;
}

namespace arrow_detail {

#if defined(__GNUC__)
#define QOR_KEYS_INLINE inline __attribute__((always_inline))
#else
#define QOR_KEYS_INLINE inline
#endif

QOR_KEYS_INLINE bool is_null(const std::uint8_t* valid, std::size_t i) noexcept {
    return valid != nullptr && ((valid[i >> 3] >> (i & 7)) & 1) == 0;
}

template <class Word>
QOR_KEYS_INLINE Word word_at(const unsigned char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Row i of key buffers of form F: a key, a missing key, or (a view naming
// no data buffer, offsets out of order) one refused.
template <KeyForm F>
QOR_KEYS_INLINE KeyRead key_at(const KeyBuffers& t, std::size_t i) noexcept {
    KeyRead key;
    if (is_null(t.valid, i)) {
        key.verdict = Verdict::missing;
        return key;
    }
    if constexpr (F == KeyForm::views) {
        const unsigned char* view = t.index + i * kViewBytes;
        const auto size = word_at<std::int32_t>(view);
        if (size <= kInlineView) {
            key.data = view + 4;
        } else {
            const auto buffer = word_at<std::int32_t>(view + 8);
            const auto at = word_at<std::int32_t>(view + 12);
            if (buffer < 0 || static_cast<std::size_t>(buffer) >= t.data_buffers || at < 0) {
                return key;
            }
            key.data = t.data[buffer] + at;
        }
        if (size < 0) return key;
        key.size = static_cast<std::size_t>(size);
    } else if constexpr (F == KeyForm::fixed) {
        key.data = t.index + i * t.item;
        key.size = t.item;
    } else {
        using Offset = std::conditional_t<F == KeyForm::offsets32, std::int32_t, std::int64_t>;
        const unsigned char* at = t.index + i * sizeof(Offset);
        const auto first = word_at<Offset>(at), last = word_at<Offset>(at + sizeof(Offset));
        if (first < 0 || last < first) return key;
        key.data = t.bytes + first;
        key.size = static_cast<std::size_t>(last - first);
    }
    key.verdict = Verdict::key;
    return key;
}

// The entry an identity stands for: its slot in the dictionary's offsets
// or views, one address for each entry of every dictionary alive.
template <KeyForm F>
QOR_KEYS_INLINE std::uintptr_t entry_identity(const KeyBuffers& t, std::size_t i) noexcept {
    const std::size_t entry = F == KeyForm::views       ? kViewBytes
                              : F == KeyForm::offsets32 ? sizeof(std::int32_t)
                              : F == KeyForm::offsets64 ? sizeof(std::int64_t)
                                                        : t.item;
    return reinterpret_cast<std::uintptr_t>(t.index + i * entry);
}

}  // namespace arrow_detail

// One array of a stream (or given alone), released when done with.
struct ArrowChunk {
    arrow::Array array{};
    std::size_t first_row = 0;
    KeyBuffers text;        // the rows' text, or a dictionary's entries
    const unsigned char* codes = nullptr;  // a dictionary's codes, else null
    const std::uint8_t* codes_valid = nullptr;

    ArrowChunk() = default;
    ArrowChunk(const ArrowChunk&) = delete;
    ArrowChunk& operator=(const ArrowChunk&) = delete;
    ~ArrowChunk() {
        if (array.release != nullptr) array.release(&array);
    }

    std::size_t rows() const noexcept { return static_cast<std::size_t>(array.length); }
};

// Keys of Arrow text, or of a dictionary of text, in chunks of one type.
class ArrowKeys {
  public:
    // Keys of `form` (integers of `item` bytes for fixed), by dictionary
    // codes of format `codes` unless that is '\0'.
    ArrowKeys(KeyForm form, std::size_t item, CodeFormat codes)
        : form_(form), item_(item), codes_(codes) {}

    // Takes `chunk` (its array read in) as the next rows; false when its
    // buffers are not laid out as the type says.
    bool add(std::unique_ptr<ArrowChunk> chunk) {
        arrow::Array& a = chunk->array;
        if (a.length < 0) return false;
        if (a.length == 0) return true;
        if (codes_ == '\0') {
            const auto text = key_buffers(a, form_, item_);
            if (!text) return false;
            chunk->text = *text;
        } else {
            if (a.dictionary == nullptr || a.n_buffers != 2 || a.offset < 0 ||
                a.buffers == nullptr || a.buffers[1] == nullptr) {
                return false;
            }
            const auto text = key_buffers(*a.dictionary, form_, item_);
            if (!text) return false;
            chunk->text = *text;
            chunk->codes = static_cast<const unsigned char*>(a.buffers[1]);
            chunk->codes_valid =
                a.null_count != 0 ? static_cast<const std::uint8_t*>(a.buffers[0]) : nullptr;
        }
        chunk->first_row = rows_;
        rows_ += chunk->rows();
        chunks_.push_back(std::move(chunk));
        return true;
    }

    std::size_t rows() const noexcept { return rows_; }

    template <class Visit>
    bool scan(std::size_t begin, std::size_t end, const Visit& visit) const {
        if (begin >= end) return true;
        auto at =
            std::upper_bound(chunks_.begin(), chunks_.end(), begin,
                             [](std::size_t row, const auto& c) { return row < c->first_row; });
        for (--at; begin < end; ++at) {
            const ArrowChunk& chunk = **at;
            const std::size_t stop = std::min(end, chunk.first_row + chunk.rows());
            if (!scan_chunk(chunk, begin, stop, visit)) return false;
            begin = stop;
        }
        return true;
    }

  private:
    template <class Visit>
    bool scan_chunk(const ArrowChunk& chunk, std::size_t begin, std::size_t end,
                    const Visit& visit) const {
        switch (form_) {
            case KeyForm::offsets32:
                return scan_form<KeyForm::offsets32>(chunk, begin, end, visit);
            case KeyForm::offsets64:
                return scan_form<KeyForm::offsets64>(chunk, begin, end, visit);
            case KeyForm::views:
                return scan_form<KeyForm::views>(chunk, begin, end, visit);
            case KeyForm::fixed:
                return scan_form<KeyForm::fixed>(chunk, begin, end, visit);
        }
        return false;
    }

    template <KeyForm F, class Visit>
    bool scan_form(const ArrowChunk& chunk, std::size_t begin, std::size_t end,
                   const Visit& visit) const {
        switch (codes_) {
            case '\0': return scan_text<F>(chunk, begin, end, visit);
            case 'c': return scan_codes<F, std::int8_t>(chunk, begin, end, visit);
            case 'C': return scan_codes<F, std::uint8_t>(chunk, begin, end, visit);
            case 's': return scan_codes<F, std::int16_t>(chunk, begin, end, visit);
            case 'S': return scan_codes<F, std::uint16_t>(chunk, begin, end, visit);
            case 'i': return scan_codes<F, std::int32_t>(chunk, begin, end, visit);
            case 'I': return scan_codes<F, std::uint32_t>(chunk, begin, end, visit);
            case 'l': return scan_codes<F, std::int64_t>(chunk, begin, end, visit);
            case 'L': return scan_codes<F, std::uint64_t>(chunk, begin, end, visit);
            default: return false;
        }
    }

    template <KeyForm F, class Visit>
    static bool scan_text(const ArrowChunk& chunk, std::size_t begin, std::size_t end,
                          const Visit& visit) {
        const std::size_t shift = chunk.text.offset - chunk.first_row;
        for (std::size_t row = begin; row < end; ++row) {
            if (!visit(row, arrow_detail::key_at<F>(chunk.text, row + shift))) return false;
        }
        return true;
    }

    template <KeyForm F, class Code, class Visit>
    static bool scan_codes(const ArrowChunk& chunk, std::size_t begin, std::size_t end,
                           const Visit& visit) {
        const KeyBuffers& entries = chunk.text;
        const std::size_t shift = static_cast<std::size_t>(chunk.array.offset) - chunk.first_row;
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t i = row + shift;
            KeyRead key;
            if (arrow_detail::is_null(chunk.codes_valid, i)) {
                key.verdict = Verdict::missing;
            } else {
                const Code code = arrow_detail::word_at<Code>(chunk.codes + i * sizeof(Code));
                // A code of no entry is refused (the key left as `other`).
                if (code >= 0 && static_cast<std::uint64_t>(code) < entries.length) {
                    const std::size_t entry = entries.offset + static_cast<std::size_t>(code);
                    key = arrow_detail::key_at<F>(entries, entry);
                    key.identity = arrow_detail::entry_identity<F>(entries, entry);
                }
            }
            if (!visit(row, key)) return false;
        }
        return true;
    }

    KeyForm form_;
    std::size_t item_;
    CodeFormat codes_;
    std::vector<std::unique_ptr<ArrowChunk>> chunks_;
    std::size_t rows_ = 0;
};

#undef QOR_KEYS_INLINE

// The kind of keys a schema describes: text or integers, or a dictionary
// of either with its codes' format; nothing for any other type.
inline std::optional<ArrowKeys> keys_of_schema(const arrow::Schema& schema) {
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    // A dictionary of a dictionary: its entries' codes are no keys.
    if (schema.dictionary != nullptr && schema.dictionary->dictionary != nullptr) {
        return std::nullopt;
    }
    const std::string_view values =
        schema.dictionary == nullptr
            ? format
            : (schema.dictionary->format != nullptr ? schema.dictionary->format : "");
    const auto form = key_form(values);
    if (!form) return std::nullopt;
    const std::size_t item = *form == KeyForm::fixed ? integer_bytes(values[0]) : 0;
    if (schema.dictionary == nullptr) return ArrowKeys(*form, item, '\0');
    if (!is_code_format(format)) return std::nullopt;
    return ArrowKeys(*form, item, format[0]);
}

}  // namespace qor::python::keys
