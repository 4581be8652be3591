// The SVG chart: one point per bar with a value while bars are fewer than
// pixel columns, at most four per column beyond, axes, legend, safe text.
#include "cli/chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support.hpp"

namespace qor::cli {
namespace {

// Marks a bar without a value; finite_count leaves such bars out of the expected number of points.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::size_t finite_count(const std::vector<float>& v) {
    return static_cast<std::size_t>(
        std::count_if(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
}

// The order is fixed as price, average, index, and a test below renames the average through
// series[1]. Title, labels and dated stay at their defaults for the caller to set.
ChartData chart_of(const std::vector<float>& price, const std::vector<float>& average,
                   const std::vector<float>& index) {
    ChartData chart;
    chart.series.push_back({SeriesKind::price, "price", ChartLine::of(price, kChartColumns)});
    chart.series.push_back(
        {SeriesKind::average, "adaptive average", ChartLine::of(average, kChartColumns)});
    chart.series.push_back({SeriesKind::index, "RSI", ChartLine::of(index, kChartColumns)});
    return chart;
}

::testing::AssertionResult well_formed(const std::string& svg) {
    // The XML check takes a path, so the text is first written to a file in the test directory.
    const auto path = test::test_dir() / "chart.svg";
    test::write_file(path, svg);
    return test::well_formed_xml(path);
}

TEST(Chart, DrawsOnePointPerBarWithAValueAndBreaksAtGaps) {
    std::vector<float> price, average, index;
    std::vector<std::string> labels;
    for (int i = 0; i < 300; ++i) {
        // One single missing bar and one run of five cut the price into three runs: 0 to 99, 101
        // to 199 and 205 to 299.
        const bool gap = i == 100 || (i >= 200 && i < 205);
        price.push_back(gap ? kNaN : 50.0f + static_cast<float>(std::sin(i / 9.0)));
        // The empty start, 30 bars here and 14 for the index, delays the first run but adds none,
        // so all three series expect 3 lines. Their point counts differ: 294, 264 and 280.
        average.push_back(gap || i < 30 ? kNaN : 50.0f);
        index.push_back(gap || i < 14 ? kNaN : static_cast<float>(i % 101));
        labels.push_back("2024-" + std::to_string(i));
    }
    ChartData chart = chart_of(price, average, index);
    chart.title = "prices.csv";
    chart.dated = true;
    for (const auto& label : labels) chart.labels.add(label);
    const std::string svg = chart_svg(chart);

    struct Expect {
        const char* name;
        const std::vector<float>& values;
        std::size_t runs;
    };
    for (const Expect& e :
         {Expect{"price", price, 3}, Expect{"average", average, 3}, Expect{"index", index, 3}}) {
        SCOPED_TRACE(e.name);
        const test::Polylines found = test::polylines(svg, e.name);
        EXPECT_EQ(found.points, finite_count(e.values));
        // One polyline per unbroken run: a line drawn across a gap would give fewer, while the
        // point count above would stay the same.
        EXPECT_EQ(found.lines, e.runs);
    }
    EXPECT_TRUE(well_formed(svg));
}

TEST(Chart, HasAxesWithTicksAGuideAt30And70AndALegend) {
    const std::vector<float> price = {10, 11, 12, 11, 13};
    // Two series hold no value at all, yet their axes, guides and legend entries must still
    // appear.
    const std::vector<float> none(5, kNaN);
    ChartData chart = chart_of(price, none, none);
    chart.series[1].name = "adaptive average (length 14, phase 0)";
    const std::string svg = chart_svg(chart);
    for (const char* id : {"price-axis", "index-axis", "time-axis"}) {
        SCOPED_TRACE(id);
        const std::string body =
            test::element(svg, std::string("<g class=\"axis\" id=\"") + id + "\"", "</g>");
        // Counts line ends within the group as a rough measure that the axis has content, without
        // fixing the exact ticks.
        EXPECT_GE(std::count(body.begin(), body.end(), '\n'), 8) << "ticks and labels";
    }
    EXPECT_NE(svg.find(">30</text>"), std::string::npos);
    EXPECT_NE(svg.find(">70</text>"), std::string::npos);
    EXPECT_EQ(test::occurrences(svg, "class=\"guide\""), 2u);
    // Without dates the time axis counts bars.
    EXPECT_NE(svg.find(">bar</text>"), std::string::npos);
    // Bars are numbered from 1 on the axis, not from 0.
    EXPECT_NE(svg.find(">1</text>"), std::string::npos);
    const std::string legend = test::element(svg, "<g class=\"legend\">", "</g>");
    for (const char* name : {">price<", ">adaptive average (length 14, phase 0)<", ">RSI<"}) {
        EXPECT_NE(legend.find(name), std::string::npos) << name;
    }
    EXPECT_TRUE(well_formed(svg));
}

TEST(Chart, StaysWellFormedWithHostileTextAndDegenerateSeries) {
    // A single bar gives both a time range and a price range of zero width, the case in which
    // scaling could divide by zero.
    const std::vector<float> one = {5.0f};
    ChartData chart = chart_of(one, one, one);
    // Mixes markup characters, a control character, a byte that is never valid in UTF-8 and a
    // proper two-byte letter, so escaping and replacing are tried together.
    chart.title = "<a & b> \"q\" 'x' \x01 \xff M\xc3\xa4rz";
    chart.dated = true;
    chart.labels.add("\x1b[0m<tag>");
    const std::string svg = chart_svg(chart);
    EXPECT_NE(svg.find("&lt;a &amp; b&gt; &quot;q&quot; &apos;x&apos;"), std::string::npos);
    EXPECT_TRUE(well_formed(svg));
    // A lone point still has to be written as a polyline of one point.
    EXPECT_EQ(test::polylines(svg, "price").points, 1u);
}

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotHold) {
    struct Case {
        std::string text;
        std::string xml;
    };
    // The UTF-8 bytes of U+FFFD, the Unicode replacement character.
    const std::string replacement = "\xEF\xBF\xBD";
    // Each byte that cannot be decoded is replaced on its own: the cut sequence of two bytes gives
    // two replacements and the encoded surrogate three. Tab passes through because XML 1.0 allows
    // it, while the bell character is not allowed even in escaped form. Valid sequences of two,
    // three and four bytes stay unchanged.
    const Case cases[] = {
        {"plain 2024-01-02", "plain 2024-01-02"},
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"tab\tok", "tab\tok"},
        {"bell\a", "bell" + replacement},
        {"M\xC3\xA4rz \xE2\x82\xAC \xF0\x9F\x93\x88", "M\xC3\xA4rz \xE2\x82\xAC \xF0\x9F\x93\x88"},
        {"latin1 M\xE4rz", "latin1 M" + replacement + "rz"},
        {"cut \xE2\x82", "cut " + replacement + replacement},
        {"overlong \xC0\xAF", "overlong " + replacement + replacement},
        {"surrogate \xED\xA0\x80", "surrogate " + replacement + replacement + replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml_text(c.text), c.xml);
    }
}

}  // namespace
}  // namespace qor::cli
