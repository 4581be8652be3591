// Group keys numbered 0, 1, ... in the order each key first comes (-1 for a
// missing key), as pandas.factorize numbers them, over keys that are runs of
// bytes: text of one width. Slices of rows are numbered on threads, each on
// its own, then their numbers are made one: slice by slice, in row order, a
// key new to all slices before takes the next number, so the numbers are
// those of one pass from the first row. Within a slice a row whose key
// equals the row's before it (symbol columns are often grouped) takes its
// number without a look-up in the table; a reader that can tell equal keys by identity
// (one Python object for every row of a symbol) is asked that first.
//
// A Reader has rows() and scan(begin, end, visit), which calls
// visit(row, KeyRead) for the rows begin..end in order; a scan may stop early
// by returning false from visit (a key the bytes cannot stand for).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "qor/pool.hpp"

namespace qor::python::keys {

enum class Verdict : std::uint8_t { key, missing, other };

// What a reader found at a row: a key's bytes (their width among them: one
// text of width 1 never equals another of width 2), a missing key, or a key
// these bytes cannot stand for. `identity`, when not 0, is the same for rows
// that hold one object, which then hold one key.
struct KeyRead {
    Verdict verdict = Verdict::other;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    unsigned width = 1;
    std::uintptr_t identity = 0;
};

namespace detail {

// The per-row steps are small and run once a row: inlined into the scan.
#if defined(__GNUC__)
#define QOR_KEYS_INLINE inline __attribute__((always_inline))
#else
#define QOR_KEYS_INLINE inline
#endif

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
// Rows below which one thread numbers them all: a slice costs a table.
constexpr std::size_t kRowsPerSlice = std::size_t{1} << 16;
// Slots of the cache from an object's identity to its number (a power of 2).
constexpr std::size_t kIdentitySlots = 8192;
// Misses of that cache after which a slice stops asking it, unless it hit
// as often.
constexpr std::size_t kIdentityTrial = 16384;

// Every bit of h spread over all bits of the result (MurmurHash3's finish).
QOR_KEYS_INLINE std::uint64_t spread(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

template <class Word>
Word load(const unsigned char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// A key's first and last bytes as two words (overlapping when short):
// with its size, all of a key of up to 16 bytes.
struct Ends {
    std::uint64_t first = 0, last = 0;
};

QOR_KEYS_INLINE Ends ends_of(const unsigned char* p, std::size_t n) noexcept {
    if (n >= 8) return {load<std::uint64_t>(p), load<std::uint64_t>(p + n - 8)};
    if (n >= 4) return {load<std::uint32_t>(p), load<std::uint32_t>(p + n - 4)};
    if (n > 0) return {p[0], (std::uint64_t{p[n / 2]} << 8) | p[n - 1]};
    return {};
}

// A key's ends and its size and width in one word: all of a key of up to
// 16 bytes, read once a row and compared without going back to its bytes.
struct Shape {
    Ends ends;
    std::uint64_t tag = 0;
};

QOR_KEYS_INLINE Shape shape_of(const KeyRead& k) noexcept {
    return {ends_of(k.data, k.size), k.size * 8 + k.width};
}

QOR_KEYS_INLINE std::uint64_t hash_of(const KeyRead& k, const Shape& s) noexcept {
    std::uint64_t h = (s.ends.first * kMix) ^ std::rotl(s.ends.last, 32) ^ s.tag;
    for (std::size_t at = 8; at + 8 < k.size; at += 8) {
        h = (h ^ load<std::uint64_t>(k.data + at)) * kMix;
    }
    return spread(h);
}

QOR_KEYS_INLINE std::uint64_t hash_of(const KeyRead& k) noexcept {
    return hash_of(k, shape_of(k));
}

// Whether keys a and b (of shapes sa and sb) are one key.
QOR_KEYS_INLINE bool same_key(const KeyRead& a, const Shape& sa, const KeyRead& b,
                              const Shape& sb) noexcept {
    if (sa.tag != sb.tag || sa.ends.first != sb.ends.first || sa.ends.last != sb.ends.last) {
        return false;
    }
    return a.size <= 16 || std::memcmp(a.data, b.data, a.size) == 0;
}

// The keys met so far, each with its number and first row, found by hash.
class KeyTable {
  public:
    KeyTable() : slots_(16) {}

    // The key's number (shape its shape_of, h its hash_of), a new one (the
    // next) when the key is new.
    QOR_KEYS_INLINE std::int64_t number(const KeyRead& key, const Shape& shape, std::uint64_t h,
                                        std::size_t row) {
        std::size_t at = static_cast<std::size_t>(h) & (slots_.size() - 1);
        for (;; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.number == kEmpty) break;
            if (slot.hash == h && same_key(key, shape, keys_[slot.number], slot.shape)) {
                return slot.number;
            }
        }
        const auto n = static_cast<std::uint32_t>(keys_.size());
        slots_[at] = {h, shape, n};
        keys_.push_back(key);
        first_rows_.push_back(row);
        if (keys_.size() * 4 > slots_.size()) grow();  // few collisions: short probes
        return n;
    }

    const std::vector<KeyRead>& keys() const noexcept { return keys_; }
    const std::vector<std::size_t>& first_rows() const noexcept { return first_rows_; }

  private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    // A key's shape beside its hash: most keys are told apart, or found
    // equal, without reading the key kept for the number.
    struct Slot {
        std::uint64_t hash = 0;
        Shape shape;
        std::uint32_t number = kEmpty;
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.number == kEmpty) continue;
            std::size_t at = static_cast<std::size_t>(slot.hash) & (slots_.size() - 1);
            while (slots_[at].number != kEmpty) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<KeyRead> keys_;
    std::vector<std::size_t> first_rows_;
};

// A slice's rows numbered in the slice's own order, into codes[begin..end).
// False when a key is one the bytes cannot stand for, or another slice
// found one.
template <class Reader, class Code>
bool number_slice(const Reader& reader, std::size_t begin, std::size_t end, KeyTable& table,
                  Code* codes, std::atomic<bool>& refused) {
    struct Seen {
        std::uintptr_t identity = 0;
        Code number = 0;
    };
    std::vector<Seen> seen(kIdentitySlots);
    std::size_t hits = 0, misses = 0;
    bool by_identity = true;
    KeyRead last;
    Shape last_shape;
    std::uint64_t last_hash = 0;
    Code last_number = -1;
    return reader.scan(begin, end, [&](std::size_t row, const KeyRead& key) {
        if ((row & 0xFFF) == 0 && refused.load(std::memory_order_relaxed)) return false;
        Seen* slot = nullptr;
        if (key.identity != 0 && by_identity) {
            slot = &seen[(key.identity * kMix) >> (64 - std::countr_zero(kIdentitySlots))];
            if (slot->identity == key.identity) {
                ++hits;
                codes[row] = slot->number;
                return true;
            }
            // Mostly objects of their own (one per row, or more keys than
            // slots): the cache costs a look-up and a store a row for little.
            if (++misses == kIdentityTrial && hits < misses) by_identity = false;
        }
        Code number = -1;
        if (key.verdict == Verdict::other) {
            refused = true;
            return false;
        }
        if (key.verdict == Verdict::key) {
            const Shape shape = shape_of(key);
            const std::uint64_t h = hash_of(key, shape);
            number = last_number >= 0 && h == last_hash && same_key(key, shape, last, last_shape)
                         ? last_number
                         : static_cast<Code>(table.number(key, shape, h, row));
            last = key;
            last_shape = shape;
            last_hash = h;
            last_number = number;
        }
        if (slot != nullptr) *slot = {key.identity, number};
        codes[row] = number;
        return true;
    });
}

#undef QOR_KEYS_INLINE

}  // namespace detail

// Every row's number into codes (one per row of the reader; a signed type
// that holds the row count), and the first row of each number; nothing when
// a key is one the bytes cannot stand for (the caller numbers such keys
// another way; codes are then undefined).
template <class Reader, class Code>
std::optional<std::vector<std::size_t>> number_keys(const Reader& reader, std::span<Code> codes,
                                                    unsigned threads) {
    const std::size_t rows = reader.rows();
    const std::size_t slices = pool_detail::thread_count(threads, rows / detail::kRowsPerSlice);
    const auto first_row = [&](std::size_t s) { return rows * s / slices; };
    std::vector<detail::KeyTable> tables(slices);
    std::atomic<bool> refused{false};
    pool_detail::run_units(slices, static_cast<unsigned>(slices), [&](std::size_t s) {
        if (!detail::number_slice(reader, first_row(s), first_row(s + 1), tables[s], codes.data(),
                                  refused)) {
            refused = true;
        }
    });
    if (refused) return std::nullopt;
    if (slices == 1) return tables[0].first_rows();
    // Each slice's numbers as the whole's, slice by slice in row order.
    detail::KeyTable whole;
    std::vector<std::vector<Code>> renumber(slices);
    for (std::size_t s = 0; s < slices; ++s) {
        const auto& keys = tables[s].keys();
        for (std::size_t n = 0; n < keys.size(); ++n) {
            const detail::Shape shape = detail::shape_of(keys[n]);
            renumber[s].push_back(static_cast<Code>(whole.number(
                keys[n], shape, detail::hash_of(keys[n], shape), tables[s].first_rows()[n])));
        }
    }
    pool_detail::run_units(slices, static_cast<unsigned>(slices), [&](std::size_t s) {
        const Code* to = renumber[s].data();
        // A slice whose numbers are the whole's already (the first always)
        // is left as it is.
        bool same = true;
        for (std::size_t n = 0; n < renumber[s].size() && same; ++n) same = to[n] == static_cast<Code>(n);
        if (same) return;
        for (std::size_t r = first_row(s); r < first_row(s + 1); ++r) {
            const Code c = codes[r];
            codes[r] = c < 0 ? c : to[c];
        }
    });
    return whole.first_rows();
}

}  // namespace qor::python::keys
