// Many series in one call: columns of a block in any layout, groups of rows,
// parameters per series or per bar, saved states, threads, and the shapes
// that do not fit. Every series must equal, bit for bit, the same series run
// alone.
#include "qor/many.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using qor::Block;
using qor::Groups;
using qor::ManyOptions;
using qor::SeriesParam;

// Stands for a bar without a price and, in the grid test, for a missing parameter. It is the
// reason results are compared as bit patterns: NaN never equals itself as a float.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A random walk from 100 that depends on the seed alone, so a failure can be repeated. With n
// above 45 two bars are then overwritten with NaN: bar 44, and one of bars 7 to 11 chosen by the
// seed. Seeds 0 and 1 give bars 7 and 8, so neighbouring series of a block skip different rows
// early on and the same row at bar 44.
std::vector<float> walk(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<float> prices(n);
    double price = 100.0;
    // The running price stays in double and only the stored copy is rounded to float. The NaNs are
    // written after this loop, so they never enter the sum and the walk goes on past them.
    for (float& p : prices) p = static_cast<float>(price += step(rng));
    // Skipped bars must stay skipped inside a block as well.
    if (n > 45) prices[std::size_t{7} + seed % 5] = kNaN, prices[44] = kNaN;
    return prices;
}

// Turns floats into their bit patterns, so that EXPECT_EQ takes two equal NaNs as equal and tells
// +0 from -0. A float comparison would do neither.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
    return out;
}

// One series alone, bar by bar through the front, parameters per bar.
std::vector<float> vexa_alone(const std::vector<float>& prices, const std::vector<float>& length,
                              const std::vector<float>& phase, bool raw,
                              qor::Vexa series = qor::Vexa()) {
    std::vector<float> out(prices.size());
    for (std::size_t b = 0; b < prices.size(); ++b) {
        // The update must stand in a statement of its own: ready() has to be asked after it, and
        // C++ does not fix the order in which the arguments of one call are evaluated.
        const float v = series.update(prices[b], length[b], phase[b]);
        out[b] = qor::front::shown_value(v, series.ready(), raw);
    }
    return out;
}

// The index's counterpart of vexa_alone. A fresh series takes one price and one length per bar, so
// length must hold at least as many values as prices.
std::vector<float> rsi_alone(const std::vector<float>& prices, const std::vector<float>& length,
                             bool raw) {
    qor::Rsi series;
    std::vector<float> out(prices.size());
    for (std::size_t b = 0; b < prices.size(); ++b) {
        const float v = series.update(prices[b], length[b]);
        out[b] = qor::front::shown_value(v, series.ready(), raw);
    }
    return out;
}

// A set of series with their parameters per bar, as the reference sees them.
struct Fixture {
    // Indexed [series][bar], with parameters spread out to one value per bar even where they do
    // not change. The per-bar blocks and the runs alone can thus read the same numbers.
    std::vector<std::vector<float>> prices, length, phase;

    // Needs at least one series, since back() is called on the parameter vectors. The fixed seed
    // makes the parameters the same on each run, and the series number seeds its walk, so the
    // series differ from one another.
    Fixture(std::size_t series, std::size_t bars) {
        std::mt19937 rng(99);
        std::uniform_real_distribution<float> len(2.0f, 40.0f), ph(-100.0f, 100.0f);
        for (std::size_t s = 0; s < series; ++s) {
            prices.push_back(walk(bars, static_cast<std::uint32_t>(s)));
            length.push_back(std::vector<float>(bars, len(rng)));
            phase.push_back(std::vector<float>(bars, ph(rng)));
        }
        // The last series varies its parameters bar by bar.
        for (std::size_t b = 0; b < bars; ++b)
            length.back()[b] = len(rng), phase.back()[b] = ph(rng);
    }
};

// The memory orders a block is tried in. The same (bar, series) cell lands at a different offset
// in each, so a loop that assumes neighbouring cells or positive strides reads or writes the wrong
// one.
enum class Layout { row_major, column_major, reversed, lattice };

// The block of the fixture's prices in a layout: storage and view.
struct Stored {
    // The block points into the buffer of cells. Moving a Stored keeps that buffer and the pointer
    // valid; a copy's block would still point at the cells of the original.
    std::vector<float> cells;
    Block<float> block;
};

// Lays out one vector per series as a block. The series must be non-empty and equally long,
// because the bar count is taken from the first. The later branches replace the view chosen here,
// while the fill at the end goes through at() and so serves whichever layout was set.
Stored store(const std::vector<std::vector<float>>& series, Layout layout) {
    const std::size_t n = series.size(), bars = series[0].size();
    Stored s{std::vector<float>(n * bars), {}};
    s.block = layout == Layout::column_major ? qor::column_major(s.cells.data(), bars, n)
                                             : qor::row_major(s.cells.data(), bars, n);
    if (layout == Layout::reversed) {  // last bar first, last series first: negative strides
        // The view starts at the last cell and walks back. For 37 series of 600 bars the start is
        // offset 22199, and bar 599 of series 36 lies at 22199 - 599 * 37 - 36 = 0, the first
        // cell.
        s.block = {s.cells.data() + n * bars - 1, bars, n, -static_cast<std::ptrdiff_t>(n), -1};
    }
    if (layout == Layout::lattice) {  // series 3 apart in rows n + 1 apart: each row reaches
        const auto row = static_cast<std::ptrdiff_t>(n + 1);  // into the next two, no cell shared
        // The size is the largest offset plus one: 599 * 38 + 36 * 3 + 1 = 22871 for 600 bars of
        // 37 series. The resize may move the buffer, so the view is built after it. That no cell
        // is shared depends on n: two cells meet when a multiple of 38 equals 3 times a series
        // distance, which takes a distance of 38, more than 37 series have. With n = 5, rows 6
        // apart would meet at a distance of 2.
        s.cells.resize((bars - 1) * (n + 1) + (n - 1) * 3 + 1);
        s.block = {s.cells.data(), bars, n, row, 3};
    }
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t b = 0; b < bars; ++b) s.block.at(b, c) = series[c][b];
    return s;
}

// Reads one series back in bar order through the block's strides, which undoes the layout, so that
// the result can be compared with a run alone.
std::vector<float> column(const Block<float>& block, std::size_t s) {
    std::vector<float> out(block.bars);
    for (std::size_t b = 0; b < block.bars; ++b) out[b] = block.at(b, s);
    return out;
}

// One run of the columns test. The name becomes the last part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct ColumnCase {
    const char* name;
    Layout layout;
    unsigned threads;
    bool raw;
};

class ColumnsTest : public ::testing::TestWithParam<ColumnCase> {};

// Tries the three ways to give a parameter: a value per bar, a value per series and one value for
// the whole block. Prices, parameters and output share one layout in each run, and the same output
// block is overwritten by each of the calls in turn.
TEST_P(ColumnsTest, EverySeriesEqualsItsRunAlone) {
    const ColumnCase& c = GetParam();
    // 37 series: units of work of several sizes (unit_starts halves them
    // towards the end), and for the index's lockstep, series left over that
    // fill no whole vector (they run through the export); 600 bars: whole
    // tiles and a part.
    const Fixture f(37, 600);
    Stored prices = store(f.prices, c.layout);
    Stored length = store(f.length, c.layout);
    Stored phase = store(f.phase, c.layout);
    std::vector<float> firsts;  // every series' first length: one per series
    // The last series has a different length at each bar; here it too is held at its first one.
    // The expected index below is therefore computed with that value repeated over the bars, not
    // with f.length.
    for (const auto& l : f.length) firsts.push_back(l[0]);
    // Gives the output its shape and starts it as a copy of the prices, so a cell that the call
    // left unwritten would hold a price instead of an average.
    Stored out = store(f.prices, c.layout);

    const ManyOptions options{.threads = c.threads, .raw = c.raw};
    qor::vexa_columns(prices.block, SeriesParam::per_bar(length.block),
                      SeriesParam::per_bar(phase.block), out.block, options);
    for (std::size_t s = 0; s < f.prices.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(bits(column(out.block, s)),
                  bits(vexa_alone(f.prices[s], f.length[s], f.phase[s], c.raw)));
    }
    qor::rsi_columns(prices.block, SeriesParam::per_series(firsts), out.block, options);
    for (std::size_t s = 0; s < f.prices.size(); ++s) {
        SCOPED_TRACE(s);
        const std::vector<float> lengths(f.prices[s].size(), firsts[s]);
        EXPECT_EQ(bits(column(out.block, s)), bits(rsi_alone(f.prices[s], lengths, c.raw)));
    }
    // One value for all: the series functions.
    qor::vexa_columns(prices.block, 9.0f, 40.0f, out.block, options);
    std::vector<float> alone(f.prices[0].size());
    for (std::size_t s = 0; s < f.prices.size(); ++s) {
        qor::vexa_series(f.prices[s], 9.0f, 40.0f, alone, c.raw);
        EXPECT_EQ(bits(column(out.block, s)), bits(alone)) << s;
    }
}

// Pairs the layouts with several thread counts, and covers both raw settings. The last case asks
// for 64 threads with 37 series, so there are more threads than series to share out.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ColumnsTest,
    ::testing::Values(ColumnCase{"row_major_1", Layout::row_major, 1, false},
                      ColumnCase{"row_major_4", Layout::row_major, 4, false},
                      ColumnCase{"column_major_3_raw", Layout::column_major, 3, true},
                      ColumnCase{"reversed_2", Layout::reversed, 2, false},
                      ColumnCase{"lattice_3", Layout::lattice, 3, false},
                      ColumnCase{"more_threads_than_units", Layout::row_major, 64, true}),
    [](const auto& info) { return info.param.name; });

// Double prices must give the same bits as prices narrowed to float beforehand. A calculation that
// carried the extra digits of a double any further would differ in the low bits.
TEST(Many, DoublePricesRoundOnceLikeFloats) {
    const std::size_t bars = 300, n = 5;
    std::vector<double> wide(bars * n);
    std::mt19937 rng(3);
    std::normal_distribution<double> step(0.0, 1.0);
    for (double& p : wide) p = 100.0 + step(rng) * 1.000000123;
    // The range constructor converts each double to float with a single rounding. These are the
    // reference prices.
    std::vector<float> narrow(wide.begin(), wide.end());
    std::vector<float> a(bars * n), b(bars * n);
    qor::vexa_columns(qor::row_major(wide.data(), bars, n), 14.0f, 0.0f,
                      qor::row_major(a.data(), bars, n));
    qor::vexa_columns(qor::row_major(narrow.data(), bars, n), 14.0f, 0.0f,
                      qor::row_major(b.data(), bars, n));
    EXPECT_EQ(bits(a), bits(b));

    // The same rows as groups (row r in group r % n), from a vector or a span
    // of either type.
    std::vector<std::size_t> codes(bars * n);
    // In a row-major block cell r belongs to bar r / n and series r % n, so the groups are the
    // columns of the block above. With n = 5, row 7 is bar 1 of series 2.
    for (std::size_t r = 0; r < codes.size(); ++r) codes[r] = r % n;
    const Groups groups = Groups::from_codes(std::span<const std::size_t>(codes), n);
    qor::vexa_groups(wide, groups, 14.0f, 0.0f, a);
    qor::vexa_groups(std::span<const float>(narrow), groups, 14.0f, 0.0f, b);
    EXPECT_EQ(bits(a), bits(b));
    qor::rsi_groups(std::span(wide), groups, 9.0f, a);
    qor::rsi_groups(narrow, groups, 9.0f, b);
    EXPECT_EQ(bits(a), bits(b));
}
// Accepted are contiguous rows of float or double, owned or viewed. A vector of int has the wrong
// element type, and a list has no contiguous storage.
static_assert(qor::PriceRows<std::vector<double>> && qor::PriceRows<std::span<const float>> &&
              !qor::PriceRows<std::vector<int>> && !qor::PriceRows<std::list<float>>);

// Rows of several symbols interleaved unevenly, a few rows without a group.
struct LongRows {
    // prices and keys hold one entry per row. rows_of holds row numbers, one vector per key, and
    // leaves out the rows with a negative key; its index is the code the group is expected to get.
    std::vector<float> prices;
    std::vector<std::int64_t> keys;
    std::vector<std::vector<std::size_t>> rows_of;  // by first appearance
};

// Draws a group for each row as the root of a uniform number below groups squared, so group g
// comes up with chance (2g + 1) / groups squared. With 40 groups and 9000 rows that is about 6
// rows for group 0 and about 444 for group 39, which gives very short series next to long ones.
LongRows long_rows(std::size_t groups, std::size_t rows) {
    LongRows l;
    std::mt19937 rng(17);
    std::vector<double> price(groups, 100.0);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<std::int64_t> seen;
    for (std::size_t r = 0; r < rows; ++r) {
        // Group g takes about (g + 1) parts in the sum: lengths differ.
        auto g = static_cast<std::size_t>(std::sqrt(std::uniform_real_distribution<double>(
            0.0, static_cast<double>(groups * groups))(rng)));
        // Keys fall in steps of 7 from 1000, so they are neither codes nor consecutive. They must
        // stay non-negative, because a negative key means no group: that holds up to 143 groups,
        // where the last key is 1000 - 7 * 142 = 6.
        const std::int64_t key = r % 97 == 5 ? -1 : 1000 - 7 * static_cast<std::int64_t>(g);
        l.keys.push_back(key);
        price[g] += step(rng);
        l.prices.push_back(r % 53 == 11 ? kNaN : static_cast<float>(price[g]));
        // Skips after the key and price were stored, so both vectors keep one entry per row and
        // row numbers stay valid for rows without a group.
        if (key < 0) continue;
        const auto at = std::find(seen.begin(), seen.end(), key);
        if (at == seen.end()) {
            seen.push_back(key);
            l.rows_of.emplace_back();
        }
        // Searches again instead of using the iterator found above, which push_back may have
        // invalidated.
        l.rows_of[static_cast<std::size_t>(std::find(seen.begin(), seen.end(), key) - seen.begin())]
            .push_back(r);
    }
    return l;
}

// Gathers the values at the given rows, in the order of the row numbers: one group's series taken
// out of the long array.
std::vector<float> pick(const std::vector<float>& v, const std::vector<std::size_t>& rows) {
    std::vector<float> out;
    for (std::size_t r : rows) out.push_back(v[r]);
    return out;
}

// Each group of interleaved rows must give the results of its rows run alone. The average gets a
// length per row and a phase per group, the index a length per group, so both ways of looking up a
// parameter are covered.
TEST(Many, GroupsRunEachKeysRowsInOrderAsOneSeries) {
    LongRows l = long_rows(40, 9000);
    // Negative keys mean no group: codes come from the keys, -1 kept.
    std::vector<std::int64_t> codes(l.keys.size());
    std::vector<std::int64_t> order;
    for (std::size_t r = 0; r < l.keys.size(); ++r) {
        if (l.keys[r] < 0) {
            codes[r] = -1;
            continue;
        }
        auto at = std::find(order.begin(), order.end(), l.keys[r]);
        // insert returns an iterator to the new key, which replaces the one that the growth of the
        // vector may have invalidated. The code below is its distance from the start, so the keys
        // are numbered by first appearance, as in rows_of.
        if (at == order.end()) at = order.insert(order.end(), l.keys[r]);
        codes[r] = at - order.begin();
    }
    const Groups groups = Groups::from_codes(std::span<const std::int64_t>(codes), order.size());
    ASSERT_EQ(groups.size(), l.rows_of.size());

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> len(2.0f, 30.0f);
    std::vector<float> per_row(l.prices.size()), per_group(groups.size());
    // A different length for each row of the array. A group must look its length up by row number;
    // using the bar's place within the group would pick another row's value.
    for (float& v : per_row) v = len(rng);
    for (float& v : per_group) v = len(rng);

    for (const unsigned threads : {1u, 6u}) {
        SCOPED_TRACE(threads);
        // Filled with 1 and not NaN, so that the check on ungrouped rows shows that NaN was
        // written there, not left over.
        std::vector<float> avg(l.prices.size(), 1.0f), idx(l.prices.size(), 1.0f);
        qor::vexa_groups(l.prices, groups, SeriesParam::per_row(per_row),
                         SeriesParam::per_series(per_group), avg, {.threads = threads});
        qor::rsi_groups(l.prices, groups, SeriesParam::per_series(per_group), idx,
                        {.threads = threads, .raw = true});
        for (std::size_t g = 0; g < groups.size(); ++g) {
            SCOPED_TRACE(g);
            const auto& rows = l.rows_of[g];
            ASSERT_EQ(std::vector<std::size_t>(groups.rows_of(g).begin(), groups.rows_of(g).end()),
                      rows);
            // The value per group serves twice: as the phase of the average and as the length of
            // the index.
            const std::vector<float> phase(rows.size(), per_group[g]);
            const std::vector<float> length(rows.size(), per_group[g]);
            EXPECT_EQ(bits(pick(avg, rows)),
                      bits(vexa_alone(pick(l.prices, rows), pick(per_row, rows), phase, false)));
            EXPECT_EQ(bits(pick(idx, rows)), bits(rsi_alone(pick(l.prices, rows), length, true)));
        }
        for (std::size_t r : groups.ungrouped())
            EXPECT_TRUE(std::isnan(avg[r]) && std::isnan(idx[r]));
        // Rows whose number leaves 5 when divided by 97 have no group: 5, 102 and so on up to
        // 8929, 93 of the 9000.
        EXPECT_EQ(groups.ungrouped().size(), std::count(l.keys.begin(), l.keys.end(), -1));
    }
}

// Key 9 comes first and gets group 0, key 4 gets 1 and key 7 gets 2, whatever their numeric order.
// Key 4 stands in rows 1, 4 and 5, which is the second expected list.
TEST(Many, KeysAreNumberedInTheOrderTheyFirstAppear) {
    std::vector<std::uint16_t> keys{9, 4, 9, 7, 4, 4};
    const Groups g = Groups::from_keys(std::span(keys));
    ASSERT_EQ(g.size(), 3u);
    const std::vector<std::vector<std::size_t>> expected{{0, 2}, {1, 4, 5}, {3}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::vector<std::size_t>(g.rows_of(k).begin(), g.rows_of(k).end()), expected[k]);
    }
    // No keys make no groups; this is a valid input, not an error.
    EXPECT_EQ(Groups::from_keys(std::span<const int>()).size(), 0u);
}

// Long arrays are sorted in slices on several threads: each group's rows
// must still come in row order, across the slices' borders.
TEST(Many, GroupsOfLongArraysKeepRowOrderAcrossThreads) {
    const std::size_t rows = 300000, count = 7;
    std::mt19937 rng(11);
    std::vector<std::int32_t> codes(rows);
    std::vector<std::vector<std::size_t>> expected(count);
    std::vector<std::size_t> none;
    for (std::size_t r = 0; r < rows; ++r) {
        // The remainder runs from 0 to 7, so the codes run from -1 to 6 and about one row in eight
        // has no group. The cast to a signed type must come before the subtraction, or 0 - 1 would
        // wrap around.
        codes[r] = static_cast<std::int32_t>(rng() % (count + 1)) - 1;  // -1: no group
        if (codes[r] < 0) {
            none.push_back(r);
        } else {
            expected[static_cast<std::size_t>(codes[r])].push_back(r);
        }
    }
    for (const unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        const Groups g = Groups::from_codes(std::span<const std::int32_t>(codes), count, threads);
        ASSERT_EQ(g.size(), count);
        for (std::size_t k = 0; k < count; ++k) {
            EXPECT_TRUE(std::ranges::equal(g.rows_of(k), expected[k])) << k;
        }
        EXPECT_TRUE(std::ranges::equal(g.ungrouped(), none));
    }
    // The lowest code that is out of range, 7 for 7 groups, placed five sixths of the way through.
    // The range check has to cover the whole array, and with several threads the exception must
    // still reach the caller.
    codes[250000] = static_cast<std::int32_t>(count);
    EXPECT_THROW(Groups::from_codes(std::span<const std::int32_t>(codes), count, 4),
                 std::invalid_argument);
}

// Group codes of every integer type std::cmp_less compares; bool and the
// character types are refused when the call is compiled.
template <class Code>
concept TakenAsCodes = requires(std::span<const Code> c) {
    // The call is only checked, never run. A type counts as refused when the declaration of
    // from_codes rules it out; an error that arises inside its body would not make the concept
    // false.
    Groups::from_codes(c, 1);
};
static_assert(TakenAsCodes<signed char> && TakenAsCodes<unsigned char> &&
              TakenAsCodes<std::int16_t> && TakenAsCodes<std::uint16_t> && TakenAsCodes<long> &&
              TakenAsCodes<unsigned long long>);
// C++ counts these among the integral types, so a plain std::integral constraint would let them
// in. Plain char is refused even though signed char and unsigned char are taken.
static_assert(!TakenAsCodes<bool> && !TakenAsCodes<char> && !TakenAsCodes<wchar_t> &&
              !TakenAsCodes<char8_t> && !TakenAsCodes<char16_t> && !TakenAsCodes<char32_t>);

// Returns the ungrouped rows first and then the rows of groups 0 to 2, so one comparison checks
// them together. The first entry is present even when empty, which is why the expected lists for
// unsigned codes begin with {}.
template <class Code>
std::vector<std::vector<std::size_t>> grouped_rows(const std::vector<Code>& codes) {
    const Groups g = Groups::from_codes(std::span<const Code>(codes), 3);
    std::vector<std::vector<std::size_t>> rows{{g.ungrouped().begin(), g.ungrouped().end()}};
    for (std::size_t k = 0; k < g.size(); ++k)
        rows.emplace_back(g.rows_of(k).begin(), g.rows_of(k).end());
    return rows;
}

// Any negative code means no group, not just -1: the lowest value of the type is tried as well. In
// the signed lists rows 1 and 5 are ungrouped, and code 0 stands in rows 2 and 4. Code 3 with 3
// groups is the first one out of range.
TEST(Many, GroupCodesOfEveryWidthGiveTheSameGroups) {
    const std::vector<std::vector<std::size_t>> expected{{1, 5}, {2, 4}, {0, 3}, {6}};
    EXPECT_EQ(grouped_rows(std::vector<signed char>{1, -1, 0, 1, 0, -128, 2}), expected);
    EXPECT_EQ(grouped_rows(std::vector<std::int64_t>{1, -1, 0, 1, 0, INT64_MIN, 2}), expected);
    const std::vector<std::vector<std::size_t>> unsigned_expected{{}, {1, 3}, {0, 2}, {4}};
    EXPECT_EQ(grouped_rows(std::vector<unsigned char>{1, 0, 1, 0, 2}), unsigned_expected);
    EXPECT_EQ(grouped_rows(std::vector<std::uint64_t>{1, 0, 1, 0, 2}), unsigned_expected);
    EXPECT_THROW(grouped_rows(std::vector<unsigned char>{3}), std::invalid_argument);
}

// Runs the same series whole and in two calls joined by their states. Results and final states
// must not depend on where the cut falls, nor on the thread counts, which differ between the runs.
TEST(Many, StatesContinueSeriesSplitAnywhere) {
    const Fixture f(20, 500);
    Stored prices = store(f.prices, Layout::row_major);
    Stored whole = store(f.prices, Layout::row_major);
    qor::vexa_columns(prices.block, 12.0f, -30.0f, whole.block, {.threads = 3});
    std::vector<qor::RsiState> rsi_states(20, qor::Rsi().state());
    std::vector<float> rsi_whole(500 * 20);
    qor::rsi_columns(prices.block, 7.0f, qor::row_major(rsi_whole.data(), 500, 20));

    // Cut 0 makes the first call an empty block of 0 bars, which must leave the states as they
    // were, so that the second call still starts from the beginning.
    for (const std::size_t cut : {0, 29, 31, 257}) {
        SCOPED_TRACE(cut);
        // States start as those of a fresh series. Zero-filled ones will not do: the test of
        // refused shapes below shows such an index state being rejected.
        std::vector<qor::VexaState> states(20, qor::Vexa().state());
        std::vector<qor::RsiState> rsi(20, qor::Rsi().state());
        std::vector<float> got(500 * 20), rsi_got(500 * 20);
        for (const auto& part : {std::pair{std::size_t{0}, cut}, {cut, std::size_t{500}}}) {
            // Named variables, not a structured binding: the lambda below
            // captures them, which C++20 compilers before clang 16 refuse.
            const std::size_t first = part.first, last = part.second;
            // A view of rows first to last - 1 of a 20-column row-major array. With cut 29 the
            // second part starts 29 * 20 = 580 cells in and has 471 bars. The element type follows
            // the pointer, so one lambda serves inputs and outputs.
            const auto rows = [&](auto* data) {
                return Block<std::remove_pointer_t<decltype(data)>>{data + first * 20, last - first,
                                                                    20, 20, 1};
            };
            // The states are both read and written: the first part leaves in them what the second
            // goes on from. The output goes to the same rows of got, so the two parts together
            // fill it.
            qor::vexa_columns(rows(prices.cells.data()), 12.0f, -30.0f, rows(got.data()),
                              {.threads = 2}, std::span(states));
            qor::rsi_columns(rows(prices.cells.data()), 7.0f, rows(rsi_got.data()), {.threads = 2},
                             std::span(rsi));
        }
        EXPECT_EQ(bits(got), bits(whole.cells));
        EXPECT_EQ(bits(rsi_got), bits(rsi_whole));
        // Each state is the one a series run alone ends with.
        for (std::size_t s = 0; s < 20; ++s) {
            qor::Vexa alone;
            for (float p : f.prices[s]) alone.update(p, 12.0f, -30.0f);
            // Compares the whole state byte by byte, which also finds a difference that has not
            // yet reached any result.
            EXPECT_EQ(std::memcmp(&states[s], &alone.state(), sizeof alone.state()), 0) << s;
        }
    }
}

// Whether the cells of small blocks are distinct, against every pair of
// cells compared: every stride from -9 to 9, up to 6 bars and series.
TEST(Many, DistinctCellsAreExactlyThoseOfNoSharedOffset) {
    // Sharing depends on the counts as well as the strides. With strides 3 and 2, a block of 3
    // bars x 3 series has nine distinct offsets, but a fourth series puts bar 0, series 3 and bar
    // 2, series 0 both at offset 6. Zero counts are included: an empty block has no two cells to
    // share.
    for (std::size_t bars = 0; bars <= 6; ++bars) {
        for (std::size_t series = 0; series <= 6; ++series) {
            for (std::ptrdiff_t p = -9; p <= 9; ++p) {
                for (std::ptrdiff_t q = -9; q <= 9; ++q) {
                    std::vector<std::ptrdiff_t> offsets;
                    for (std::size_t b = 0; b < bars; ++b)
                        for (std::size_t s = 0; s < series; ++s)
                            offsets.push_back(static_cast<std::ptrdiff_t>(b) * p +
                                              static_cast<std::ptrdiff_t>(s) * q);
                    std::sort(offsets.begin(), offsets.end());
                    const bool distinct =
                        std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end();
                    // The null data pointer is never to be read: the answer has to come from the
                    // counts and strides alone.
                    const Block<float> block{nullptr, bars, series, p, q};
                    EXPECT_EQ(qor::many_detail::cells_distinct(block), distinct)
                        << bars << " x " << series << ", strides " << p << ", " << q;
                }
            }
        }
    }
}

// Each call breaks one rule and must throw std::invalid_argument with a message that names the
// argument at fault. The other arguments are kept valid, so that no other check can answer first.
TEST(Many, ShapesThatDoNotFitAreRefusedByName) {
    // Half the largest ptrdiff_t, rounded up to a power of two: 2^62 where addresses have 64 bits.
    // Times the 4 bytes of a float that is 2^64, which wraps to 0.
    constexpr std::ptrdiff_t kWrapping = std::numeric_limits<std::ptrdiff_t>::max() / 2 + 1;
    // 40 cells make a block of 10 bars x 4 series. shared has one more row of 4, so that an output
    // can start one row after the prices and still lie within the vector.
    std::vector<float> cells(40), out(40), four(4), three(3), shared(44);
    const Block<float> prices = qor::row_major(cells.data(), 10, 4);
    const Block<float> target = qor::row_major(out.data(), 10, 4);
    std::vector<qor::VexaState> two_states(2, qor::Vexa().state());
    std::vector<qor::RsiState> unmarked(4, qor::Rsi().state());
    // Only the last state is spoiled, so the message must give index 3, and the check cannot stop
    // after the first states.
    unmarked[3] = qor::RsiState{};
    // 39 equal keys make one group of 39 rows, one fewer than cells has. Cases that are to fail
    // for another reason therefore pass first(39).
    const std::vector<int> keys(39, 1);
    const Groups groups = Groups::from_keys(std::span<const int>(keys));
    const std::vector<int> codes{0, 2};

    const struct {
        const char* message;
        std::function<void()> call;
    } cases[] = {
        {"out: 10 bars x 3 series for prices of 10 bars x 4 series",
         [&] { qor::vexa_columns(prices, 14.0f, 0.0f, qor::row_major(out.data(), 10, 3)); }},
        {"out: cells overlap",
         [&] {
             // With both strides 1, bar 0 of series 1 and bar 1 of series 0 are the same cell.
             qor::rsi_columns(prices, 14.0f, Block<float>{out.data(), 10, 4, 1, 1});
         }},
        {"out: cells overlap",
         [&] {
             // A series stride of 0 puts the 4 series of a bar on one cell.
             qor::rsi_columns(prices, 14.0f, Block<float>{out.data(), 10, 4, 4, 0});
         }},
        {"length: 3 values for 4 series",
         [&] { qor::rsi_columns(prices, SeriesParam::per_series(three), target); }},
        // An output over its inputs: one row late, in place, over a parameter.
        {"out: shares memory with prices",
         [&] {
             qor::vexa_columns(qor::row_major(shared.data(), 10, 4), 14.0f, 0.0f,
                               qor::row_major(shared.data() + 4, 10, 4));
         }},
        {"out: shares memory with prices", [&] { qor::rsi_columns(prices, 14.0f, prices); }},
        {"out: shares memory with length",
         [&] { qor::rsi_columns(prices, SeriesParam::per_bar(target), target); }},
        {"out: shares memory with phase",
         [&] {
             qor::vexa_columns(prices, 14.0f, SeriesParam::per_series(std::span(out).first(4)),
                               target);
         }},
        {"out: shares memory with prices",
         [&] {
             // The two spans are one cell apart in the same vector, so they share 38 of their 39
             // cells.
             qor::rsi_groups(std::span(cells).first(39), groups, 14.0f, std::span(cells).last(39));
         }},
        {"out: shares memory with length",
         [&] {
             qor::rsi_groups(std::span(cells).first(39), groups,
                             SeriesParam::per_row(std::span(out).first(39)),
                             std::span(out).first(39));
         }},
        // Series 2^(w - 2) floats apart, w the address width: the second
        // series' address is the first's again, 2^w bytes on; offsets beyond
        // the address space.
        {"out: addresses wrap",
         [&] {
             qor::rsi_columns(qor::row_major(cells.data(), 10, 2), 14.0f,
                              Block<float>{out.data(), 10, 2, 2, kWrapping});
         }},
        {"prices: addresses wrap",
         [&] {
             qor::rsi_columns(Block<float>{cells.data(), 10, 2, 2, kWrapping}, 14.0f,
                              qor::row_major(out.data(), 10, 2));
         }},
        {"length: addresses wrap",
         [&] {
             // Here the bars wrap, going backwards: the stride is -2^61 floats, or -2^63 bytes,
             // with 64-bit addresses, so bar 2 comes back to the address of bar 0.
             const Block<const float> back{four.data(), 10, 4, -kWrapping / 2, 1};
             qor::rsi_columns(prices, SeriesParam::per_bar(back), target);
         }},
        {"phase: 10 bars x 1 series for prices of 10 bars x 4 series",
         [&] {
             qor::vexa_columns(prices, 14.0f,
                               SeriesParam::per_bar(qor::column_major(cells.data(), 10, 1)),
                               target);
         }},
        {"states: 2 for 4 series",
         [&] { qor::vexa_columns(prices, 14.0f, 0.0f, target, {}, std::span(two_states)); }},
        {"states[3]: ",  // zero-filled, never initialised: no marker
         [&] { qor::rsi_columns(prices, 14.0f, target, {}, std::span(unmarked)); }},
        {"by: 39 keys for 40 rows", [&] { qor::rsi_groups(cells, groups, 14.0f, out); }},
        {"out: 3 values for 39 rows",
         [&] { qor::rsi_groups(std::span(cells).first(39), groups, 14.0f, three); }},
        {"length: 4 values for 39 rows",
         [&] {
             qor::vexa_groups(std::span(cells).first(39), groups, SeriesParam::per_row(four), 0.0f,
                              std::span(out).first(39));
         }},
        {"by: group code 2 is not below the group count 2",
         [&] { Groups::from_codes(std::span<const int>(codes), 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // A refused state's message goes on with the check's own words.
            const std::string what = e.what();
            // Compares the beginning for every case, and the whole message except for "states[3]:
            // ". The case "states: 2 for 4 series" has a colon in place of the bracket and is
            // compared in full.
            EXPECT_EQ(what.substr(0, std::strlen(c.message)), c.message);
            if (std::string_view(c.message).substr(0, 7) != "states[") {
                EXPECT_EQ(what, c.message);
            }
        }
    }
}

// One series over parameter sets: each column as the series run alone with
// that set, lengths of every kind among them (those below 1 and NaN send
// their lanes through the export), float and double prices, one thread and
// several.
TEST(Many, GridColumnsEqualRunsAlone) {
    const std::vector<float> prices = walk(3000, 5);
    // Widening a float to double is exact, so rounding back gives the same price and both grids
    // must agree to the bit.
    const std::vector<double> wide(prices.begin(), prices.end());
    std::vector<float> lengths{kNaN, -2.0f, 0.5f, 1.0f, 2.5f, 1e9f};
    std::vector<float> phases{0.0f, 100.0f, -100.0f, 50.0f, kNaN, 3.0f};
    // Lengths and phases are paired by index, so both vectors must grow together. After the six
    // special pairs come 34 more, from length 3 with phase -17 to length 60.75 with phase 40.75,
    // which makes 40 sets.
    for (float l = 3.0f; lengths.size() < 40; l += 1.75f) {
        lengths.push_back(l);
        phases.push_back(l - 20.0f);
    }
    const std::size_t bars = prices.size(), sets = lengths.size();
    for (const unsigned threads : {1u, 3u}) {
        std::vector<float> rsi_out(bars * sets), vexa_out(bars * sets), rsi_wide(bars * sets);
        const ManyOptions options{.threads = threads};
        qor::rsi_grid(std::span(prices), lengths, qor::row_major(rsi_out.data(), bars, sets),
                      options);
        qor::rsi_grid(std::span(wide), lengths, qor::row_major(rsi_wide.data(), bars, sets),
                      options);
        // The average is written column by column and the index above row by row, so the grid
        // functions are tried with both orders of output.
        qor::vexa_grid(std::span(prices), lengths, phases,
                       qor::column_major(vexa_out.data(), bars, sets), options);
        EXPECT_EQ(bits(rsi_wide), bits(rsi_out));
        for (std::size_t j = 0; j < sets; ++j) {
            SCOPED_TRACE("set " + std::to_string(j));
            const std::vector<float> length(bars, lengths[j]), phase(bars, phases[j]);
            EXPECT_EQ(bits(column(qor::row_major(rsi_out.data(), bars, sets), j)),
                      bits(rsi_alone(prices, length, false)));
            EXPECT_EQ(bits(column(qor::column_major(vexa_out.data(), bars, sets), j)),
                      bits(vexa_alone(prices, length, phase, false)));
        }
    }
    std::vector<float> out(10 * 2);
    const std::vector<float> ten(10, 1.0f), two{5.0f, 6.0f}, three{0.0f, 0.0f, 0.0f};
    // Two lengths with three phases do not pair up. The next call has matching inputs but three
    // sets for an output of two columns.
    EXPECT_THROW(qor::vexa_grid(std::span(ten), two, three, qor::row_major(out.data(), 10, 2)),
                 std::invalid_argument);
    EXPECT_THROW(qor::rsi_grid(std::span(ten), three, qor::row_major(out.data(), 10, 2)),
                 std::invalid_argument);
}

// A block with no rows or no columns, and groups over no rows, run nothing
// and write nothing: the output's cells keep what they held.
TEST(Many, EmptyBlocksAndGroupsWriteNothing) {
    const std::vector<float> prices(35, 100.0f);
    const std::vector<float> before(35, -7.0f);
    // The storage is larger than the empty views need and holds a marker value, so a stray write
    // would show up in the comparison.
    std::vector<float> out = before;
    qor::vexa_columns(qor::row_major(prices.data(), 0, 5), 14.0f, 0.0f,
                      qor::row_major(out.data(), 0, 5));
    qor::rsi_columns(qor::row_major(prices.data(), 7, 0), 14.0f, qor::row_major(out.data(), 7, 0));
    qor::rsi_groups(std::span(prices).first(0), Groups::from_keys(std::span<const int>()), 14.0f,
                    std::span(out).first(0));
    EXPECT_EQ(bits(out), bits(before));
}

// Many threads over many short series and shared inputs: the threaded run
// the thread sanitizer checks.
TEST(Many, ThreadsShareInputsAndWriteApart) {
    // The 300 series repeat 7 different walks, which keeps the set-up cheap while neighbouring
    // columns still differ. In the row-major output neighbouring series lie side by side, so
    // different threads may write to adjacent cells.
    const std::size_t bars = 120, n = 300;
    std::vector<float> prices(bars * n);
    for (std::size_t s = 0; s < n; ++s) {
        const std::vector<float> w = walk(bars, static_cast<std::uint32_t>(s % 7));
        for (std::size_t b = 0; b < bars; ++b) prices[b * n + s] = w[b];
    }
    std::vector<float> one(bars * n), many(bars * n);
    const std::vector<float> lengths(n, 11.0f);
    qor::vexa_columns(qor::row_major(prices.data(), bars, n), SeriesParam::per_series(lengths),
                      0.0f, qor::row_major(one.data(), bars, n), {.threads = 1});
    // Thread timing varies from run to run, so the threaded call is repeated, and each time it
    // must match the single-threaded result to the bit.
    for (int round = 0; round < 3; ++round) {
        qor::vexa_columns(qor::row_major(prices.data(), bars, n), SeriesParam::per_series(lengths),
                          0.0f, qor::row_major(many.data(), bars, n), {.threads = 8});
        EXPECT_EQ(bits(many), bits(one));
    }
}

}  // namespace
