// The coefficient projector: loading files into slots, the load's reports,
// normalisation and projection, and the release of every block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qor/projector.hpp"
#include "qor_aux.h"
#include "tavo/platform.hpp"
#include "tavo/slots.hpp"
#include "tests/support/host_env.hpp"
#include "tests/support/start_line.hpp"
#include "tests/support/system_errors.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = qor::platform;

// Drives the coefficient projector through its exports and its C++ front, with the platform's
// file, memory and beep calls replaced by recorders. A test writes a coefficient file into its own
// folder, loads it into a slot, sets raw inputs, reads the outputs and compares them with numbers
// worked out by hand or by a plain double loop. The recorders share the global rec, which logs
// beeps, boxes and closes, tracks live blocks and can make a chosen call fail. The fixture
// installs them before a test, then unloads the slots and checks that no block is left before it
// takes them out again. Slots outlive a load, so the order of loads, inputs and reads within a
// test matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- Coefficient files -----------------------------------------------------

std::string bytes_of(const std::vector<double>& values) {
    // Copies the doubles as they lie in memory, 8 bytes each. The empty check matters because
    // data() of an empty vector may be null, which memcpy must not be given even for 0 bytes; a
    // file with a header alone passes an empty matrix.
    std::string out(values.size() * sizeof(double), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The header is two doubles, 16 bytes, and the matrix follows row by row. The header is not
// checked against the matrix, so a test can announce more numbers than it writes: 32 x 64 with
// 1,200 numbers is such a file.
std::string coef_file(double rows, double cols, const std::vector<double>& matrix) {
    return bytes_of({rows, cols}) + bytes_of(matrix);
}

// Two inputs, two outputs: weights (1, 2) of input 1 and (3, 4) of input 2,
// offsets 10 and 20, scales 2 and 5. Inputs 14 and 25 give outputs 5 and 8.
const std::vector<double> kExampleMatrix = {1.0, 2.0, 3.0, 4.0, 10.0, 20.0, 2.0, 5.0};
// Four rows are two of weights, then the offsets, then the scales; output m takes column m. Inputs
// 14 and 25 normalise to (14 - 10) / 2 = 2 and (25 - 20) / 5 = 1, so output 1 is 1 x 2 + 3 x 1 = 5
// and output 2 is 2 x 2 + 4 x 1 = 8. It is built from kExampleMatrix during static initialisation,
// so it has to stay below it.
const std::string kExample = coef_file(4.0, 2.0, kExampleMatrix);

// --- What the platform layer is asked to do --------------------------------

struct Recorder {
    std::vector<std::string> events;  // beeps, boxes and closes, in order
    std::set<void*> live;             // blocks allocated and not yet freed
    int allocs = 0;
    int locks = 0;
    int reads = 0;
    // The fail_ counts are 1-based and run from the last reset of rec. The calls are counted
    // before the comparison, so a count of 0 matches none of them.
    int fail_alloc = 0;       // the n-th GlobalAlloc fails (0: none)
    int fail_lock = 0;        // the n-th GlobalLock fails
    int fail_read = 0;        // the n-th _hread ...
    bool read_short = false;  // ... reads one byte less instead of failing
};
// The replacement calls get no context argument, so they find their record here. Nothing locks it:
// only one thread at a time may load or free while the recorders are installed.
Recorder rec;

// A load reads the header first and the matrix second, so fail_read 1 hits the header and 2 the
// matrix. The failing branch sets the system's error before it returns -1, because the load's
// report is expected to carry that code and its words.
std::int32_t recording_hread(pf::HFILE file, void* buffer, std::int32_t count) {
    if (++rec.reads == rec.fail_read) {
        if (!rec.read_short) {
            qor::test::set_last_error(qor::test::kIoError);
            return -1;
        }
        // One byte less is a short read, not an error: of the example's 64 matrix bytes 63 arrive,
        // which makes 7 whole numbers of 8, and no system error goes with it.
        return pf::native_calls()._hread(file, buffer, count - 1);
    }
    return pf::native_calls()._hread(file, buffer, count);
}

// The close is logged in the same list as beeps and boxes, so a test sees whether the file was
// closed before or after the report.
pf::HFILE recording_lclose(pf::HFILE file) {
    rec.events.push_back("close");
    return pf::native_calls()._lclose(file);
}

// Failed calls count too, so rec.allocs is the number of attempts. Only a block really handed out
// enters rec.live, which is what the leak checks compare.
pf::HGLOBAL recording_alloc(unsigned flags, std::uint32_t bytes) {
    if (++rec.allocs == rec.fail_alloc) return nullptr;
    pf::HGLOBAL block = pf::native_calls().GlobalAlloc(flags, bytes);
    rec.live.insert(block);
    return block;
}

// When this fails, the block has already been allocated and is in rec.live; the load has to free
// it or the count of live blocks gives it away.
void* recording_lock(pf::HGLOBAL block) {
    if (++rec.locks == rec.fail_lock) return nullptr;
    return pf::native_calls().GlobalLock(block);
}

// erase returns how many entries it removed, so 0 means a block freed twice or one that did not
// come from recording_alloc. The check is an EXPECT because an ASSERT cannot return from a
// function with a result.
pf::HGLOBAL recording_free(pf::HGLOBAL block) {
    EXPECT_EQ(rec.live.erase(block), 1u) << "freed a block that is not live";
    return pf::native_calls().GlobalFree(block);
}

void recording_beep(unsigned type) {
    rec.events.push_back(type == pf::BEEP_SIMPLE ? "beep" : "beep of another kind");
}

// Turns a report into one string, so that a whole box compares as a single event. The format gives
// six characters, as in 0x2000, and a 16-bit style needs no more, so with the terminator it fits
// in the 8 bytes.
void QOR_CALL recording_report(void*, const char* text, const char* title, std::uint16_t style) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%#06x", static_cast<unsigned>(style));
    rec.events.push_back(std::string("box ") + hex + " " + title + ": " + text);
}

// These strings follow the format of recording_report letter for letter: change one and the others
// must follow. The memory box differs from the rest in its style, 0x1000 instead of 0x2000, and in
// its title.
const std::string kBoxOpen = "box 0x2000 TAVO Error: Cannot open coefficient file!";
const std::string kBoxRead = "box 0x2000 TAVO Error: Cannot read coefficient file!";
const std::string kBoxMatrix = "box 0x2000 TAVO Error: Error Reading Coefficient File!";
const std::string kBoxMemory = "box 0x1000 TAVO Memory Error: Insufficient Memory!";
using Events = std::vector<std::string>;

// The events of a load that shows nothing: those of XAL_TAVO_OPEN without
// its beep and box.
Events unshown(const Events& events) {
    // rfind with position 0 can match only at the start, so it serves as a prefix test. What stays
    // is the closes, in their order.
    Events left;
    for (const std::string& e : events) {
        if (e != "beep" && e.rfind("box ", 0) != 0) left.push_back(e);
    }
    return left;
}

// The box XAL_TAVO_OPEN shows, as a load record gives it; "" for none.
std::string box_of(const QorLoadFailure& f) {
    // Must build the same string as recording_report, since tests compare it with the box taken
    // from the expected events. A null text means that there is no box to show.
    if (f.text == nullptr) return "";
    char hex[8];
    std::snprintf(hex, sizeof hex, "%#06x", static_cast<unsigned>(f.style));
    return std::string("box ") + hex + " " + f.title + ": " + f.text;
}

// The box among a load's events; "" for none.
std::string box_in(const Events& events) {
    for (const std::string& e : events) {
        if (e.rfind("box ", 0) == 0) return e;
    }
    return "";
}

// Runs one load through XAL_TAVO_OPEN or, describing it, through TAVO_LOAD.
struct Entry {
    const char* name;
    bool described;
};
// The load tests run each case through both entries and expect the same effect on the slot; only
// the shown events and the filled record differ.
constexpr Entry kEntries[] = {{"XAL_TAVO_OPEN", false}, {"TAVO_LOAD", true}};

// --- Reading a slot through the exports ------------------------------------

struct Shape {
    // The rows include the offset and the scale row, so the example with its two weighted inputs
    // is 4 x 2.
    int rows;
    int cols;
    bool operator==(const Shape&) const = default;
};

// Starting from -1 exposes a call that reports success without writing, since a loaded slot has
// positive sizes and an empty one gives 0 x 0.
Shape shape(std::int16_t slot) {
    std::int16_t rows = -1;
    std::int16_t cols = -1;
    EXPECT_EQ(TAVO_SHAPE(slot, &rows, &cols), 1);
    return {rows, cols};
}

// Reads the outputs in order, numbered from 1, into a vector as long as the slot has columns; an
// empty slot gives an empty vector. The fill of -999 makes an output that was not written stand
// out in the comparison.
std::vector<float> outputs(std::int16_t slot) {
    std::vector<float> out(static_cast<std::size_t>(shape(slot).cols), -999.0f);
    for (std::size_t m = 0; m < out.size(); ++m) {
        EXPECT_EQ(TAVO_OUTPUT(slot, static_cast<std::int16_t>(m + 1), &out[m]), 1);
    }
    return out;
}

// Sets inputs 1 to n one by one and stops at the first refusal. The ASSERT leaves only this
// helper: the calling test goes on with the inputs set so far.
void set_inputs(std::int16_t slot, const std::vector<float>& values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
        ASSERT_EQ(TAVO_INPUT(slot, static_cast<std::int16_t>(k + 1), values[k]), 1)
            << "input " << k + 1;
    }
}

// Gives each test empty slots, recording platform calls and a folder of its own. Its helpers write
// files and put the example into a slot as the known state that a failing load must leave alone.
class Tavo : public ::testing::Test {
  protected:
    void SetUp() override {
        // The unload comes before the recorders go in: a block left from earlier is not in
        // rec.live, and recording_free would count freeing it as a failure.
        WEP(0);
        saved_ = pf::calls();
        pf::calls()._hread = recording_hread;
        pf::calls()._lclose = recording_lclose;
        pf::calls().GlobalAlloc = recording_alloc;
        pf::calls().GlobalLock = recording_lock;
        pf::calls().GlobalFree = recording_free;
        pf::calls().MessageBeep = recording_beep;
        TAVO_SET_REPORTER(recording_report, nullptr, &previous_);
        rec = Recorder{};

        // The process id and the test's name keep test programs that run side by side out of each
        // other's files.
        const char* base = std::getenv("QOR_TEST_TMPDIR");
        dir_ = (base != nullptr ? fs::path(base) : fs::temp_directory_path()) /
               ("tavo-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    void TearDown() override {
        // The unload must run while the recorders are still installed, so that recording_free
        // takes the slots' blocks out of rec.live. With the native calls put back first, the
        // blocks would be freed unseen and the check below would fail.
        EXPECT_EQ(WEP(0), 1);
        EXPECT_TRUE(rec.live.empty()) << rec.live.size() << " blocks outlived the unload";
        pf::calls() = saved_;
        TAVO_SET_REPORTER(previous_.report, previous_.context, nullptr);
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string write(const std::string& name, const std::string& bytes) const {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before its path is returned to a load. Binary mode keeps Windows from widening
        // a byte that looks like a newline. A file of the same name is replaced.
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    // Loads the example into `slot` with inputs giving outputs 5 and 8, and
    // forgets what that did on the platform.
    void load_example(std::int16_t slot) {
        ASSERT_EQ(XAL_TAVO_OPEN(slot, write("example.coef", kExample).c_str()), 1);
        set_inputs(slot, {14.0f, 25.0f});
        ASSERT_EQ(outputs(slot), (std::vector<float>{5.0f, 8.0f}));
        // The slot's two blocks are carried over the reset, since a later load or unload frees
        // them and recording_free must find them. The counters restart at 0, so the next load's
        // first allocation is number 1 for fail_alloc.
        const std::set<void*> live = rec.live;
        rec = Recorder{};
        rec.live = live;
    }

    // The example loaded by load_example, still in use.
    static void expect_example_in_use(std::int16_t slot) {
        // The outputs test more than the shape: 5 and 8 come out only if the matrix and both
        // inputs are still there.
        EXPECT_EQ(shape(slot), (Shape{4, 2}));
        EXPECT_EQ(outputs(slot), (std::vector<float>{5.0f, 8.0f}));
    }

  private:
    pf::Calls saved_{};
    QorReporter previous_{};
    fs::path dir_;
};

// --- Projection --------------------------------------------------------------

TEST_F(Tavo, TwoInputExample) {
    // Slot 1 is qor::slots[0]. The outputs are read before Data is looked at, because a value may
    // wait in raw form until a read normalises it.
    ASSERT_EQ(XAL_TAVO_OPEN(1, write("example.coef", kExample).c_str()), 1);
    EXPECT_EQ(rec.events, Events{"close"});
    EXPECT_EQ(shape(1), (Shape{4, 2}));
    EXPECT_EQ(outputs(1), (std::vector<float>{0.0f, 0.0f})) << "right after the load";

    EXPECT_EQ(TAVO_INPUT(1, 1, 14.0f), 1);
    EXPECT_EQ(TAVO_INPUT(1, 2, 25.0f), 1);
    EXPECT_EQ(outputs(1), (std::vector<float>{5.0f, 8.0f}));
    EXPECT_EQ(qor::slots[0].Data[0], 2.0) << "normalised once the outputs are read";
    EXPECT_EQ(qor::slots[0].Data[1], 1.0);
    EXPECT_EQ(outputs(1), (std::vector<float>{5.0f, 8.0f})) << "read again";

    // (10 - 10) / 2 is 0, so only input 2, normalised to 1, is left, and the outputs are its
    // weights 3 and 4.
    EXPECT_EQ(TAVO_INPUT(1, 1, 10.0f), 1);  // at its offset: adds nothing
    EXPECT_EQ(outputs(1), (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(TAVO_INPUT(1, 1, 12.0f), 1);
    EXPECT_EQ(TAVO_INPUT(1, 1, 14.0f), 1);  // only the last value counts
    EXPECT_EQ(outputs(1), (std::vector<float>{5.0f, 8.0f}));
}

TEST_F(Tavo, ProjectionShapes) {
    struct Case {
        const char* label;
        double rows;
        double cols;
        std::vector<double> matrix;
        std::vector<float> inputs;
        std::vector<float> expected;
    };
    // In the third case the sum is 2^24 + 1 + 1 = 16777218. A float sum would lose each 1, as
    // 16777217 has no float of its own, and end at 16777216. In the second case there is one
    // weight row for three columns, so input 1 = 2 gives 2, 4 and 6 whatever inputs 2 and 3 hold.
    // In the last one 4.9 rows become 4.
    const std::vector<Case> cases = {
        {"only the offset and scale rows", 2, 3, {1, 2, 3, 1, 1, 1}, {5, 6, 7}, {0, 0, 0}},
        {"inputs 2 and 3 are stored but weigh in no output",
         3,
         3,
         {1, 2, 3, 0, 0, 0, 1, 1, 1},
         {2, 100, 100},
         {2, 4, 6}},
        {"the sum stays a double until it is written",
         5,
         3,
         {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1},
         {16777216.0f, 1, 1},
         {16777218.0f, 0, 0}},
        {"header values truncated toward zero", 4.9, 2.0, kExampleMatrix, {14, 25}, {5, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases reload the same slot, so each one also shows that nothing of the previous
        // matrix or its inputs is left.
        ASSERT_EQ(XAL_TAVO_OPEN(7, write("case.coef", coef_file(c.rows, c.cols, c.matrix)).c_str()),
                  1);
        set_inputs(7, c.inputs);
        EXPECT_EQ(outputs(7), c.expected);
    }
}

// A scale of 0.0, a raw value that is not finite, or an overflowing quotient
// would put NaN or infinity into the inputs: the value is refused.
TEST_F(Tavo, NonFiniteNormalisationIsRefused) {
    // Four inputs, all weighing 1 in output 1; scales 0, 0, 1e-300 and 1.
    const std::vector<double> matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,      0,
                                        1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1e-300, 1};
    // The rows are four of weights, then offsets 0, 5, 0, 0 and the scales. Input 4 at 3 gives
    // output 1 its 3; it is the value that a refusal must not disturb.
    ASSERT_EQ(XAL_TAVO_OPEN(1, write("scales.coef", coef_file(6, 4, matrix)).c_str()), 1);
    ASSERT_EQ(TAVO_INPUT(1, 3, 0.0f), 1);
    ASSERT_EQ(TAVO_INPUT(1, 4, 3.0f), 1);
    const std::vector<float> before = outputs(1);
    ASSERT_EQ(before[0], 3.0f);

    // The divisions would give 2 / 0 = infinity, (5 - 5) / 0 = NaN and 1e10 / 1e-300 = 1e310,
    // beyond the largest double of about 1.8e308. The last three fail by the value alone, as input
    // 4 has a usable scale.
    const struct {
        const char* label;
        std::int16_t input;
        float value;
    } cases[] = {
        {"scale 0, value off its offset", 1, 2.0f},
        {"scale 0, value at its offset", 2, 5.0f},
        {"quotient beyond double range", 3, 1e10f},
        {"NaN", 4, std::numeric_limits<float>::quiet_NaN()},
        {"+infinity", 4, std::numeric_limits<float>::infinity()},
        {"-infinity", 4, -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(TAVO_INPUT(1, c.input, c.value), 0);
        EXPECT_EQ(outputs(1), before);
    }
    EXPECT_TRUE(rec.events == Events{"close"}) << "refusals report nothing";
}

TEST_F(Tavo, LargestSquareShapeMatchesDoubleReference) {
    // 180 is the most columns that can have as many weighted inputs: (rows - 1) x columns may be
    // at most 32,767, and 181 x 180 = 32,580 fits while 182 x 181 = 32,942 does not.
    constexpr int K = 180;
    constexpr int R = K + 2;
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    std::uniform_real_distribution<double> offset(-100.0, 100.0);
    std::uniform_real_distribution<double> scale(0.5, 50.0);
    std::uniform_real_distribution<float> raw(-500.0f, 500.0f);

    std::vector<double> c(R * K);
    for (int r = 0; r < R - 2; ++r) {
        for (int k = 0; k < K; ++k) c[r * K + k] = weight(rng);
    }
    for (int k = 0; k < K; ++k) {
        c[(R - 2) * K + k] = offset(rng);
        // The scales lie at least 0.5 away from zero, so no input is refused, and their signs
        // alternate so that negative divisors are tried as well.
        c[(R - 1) * K + k] = (k % 2 == 0 ? 1.0 : -1.0) * scale(rng);
    }

    const qor::Projector p(10);
    ASSERT_FALSE(p.load(write("largest.coef", coef_file(R, K, c))));
    ASSERT_EQ(p.rows(), R);
    ASSERT_EQ(p.cols(), K);
    for (int bar = 0; bar < 5; ++bar) {
        SCOPED_TRACE("bar " + std::to_string(bar));
        std::vector<float> in(K);
        for (float& v : in) v = raw(rng);
        p.set_inputs(in);

        std::vector<double> d(K);
        for (int k = 0; k < K; ++k) {
            d[k] = (static_cast<double>(in[k]) - c[(R - 2) * K + k]) / c[(R - 1) * K + k];
        }
        std::vector<float> out(K);
        p.outputs(out);
        for (int m = 0; m < K; ++m) {
            // The reference adds doubles in the order of the inputs and rounds to float once, at
            // the end. The comparison is exact, so rounding any step to float earlier would show.
            double sum = 0.0;
            for (int j = 0; j < R - 2; ++j) sum += c[j * K + m] * d[j];
            ASSERT_EQ(out[m], static_cast<float>(sum)) << "output " << m + 1;
        }
    }
}

// Outputs of the order of 1e-40 are subnormal floats, which a caller's
// flush-to-zero would wipe out, and rounding up moves most sums' last bit:
// neither may reach the projection, on a single read (the column walk) or on
// reading every output (the pass over all columns).
TEST_F(Tavo, SameUnderTheHostsFloatingPointEnvironment) {
    constexpr int K = 40;
    constexpr int R = K + 2;
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> c(R * K);
    for (int r = 0; r < R - 2; ++r) {
        // The small weights are in the columns with an even index, that is outputs 1, 3, 5 and so
        // on. The others are of ordinary size, so one run covers both flushing to zero and the
        // direction of rounding.
        for (int k = 0; k < K; ++k) c[r * K + k] = unit(rng) * (k % 2 == 0 ? 1e-40 : 1.0);
    }
    for (int k = 0; k < K; ++k) {
        c[(R - 2) * K + k] = unit(rng);
        // Scales between 2 and 4 keep the quotients finite and small, so each input is accepted
        // and the small columns stay small.
        c[(R - 1) * K + k] = 3.0 + unit(rng);
    }
    const std::string file = write("env.coef", coef_file(R, K, c));
    std::vector<float> in(K);
    for (float& v : in) v = static_cast<float>(unit(rng) * 7.0);

    // Loads, sets and reads anew on each call, so the whole path runs under the environment in
    // force. Output 2 is read alone while the inputs still wait and goes to the extra last place;
    // then come the K outputs together.
    const auto project = [&] {
        const qor::Projector p(3);
        EXPECT_FALSE(p.load(file));
        p.set_inputs(in);
        std::vector<float> out(K + 1);
        EXPECT_EQ(TAVO_OUTPUT(3, 2, &out[K]), 1);  // one read: the column walk
        p.outputs(std::span<float>(out).first(K));
        return out;
    };
    // Taken before any environment is changed, this is the result the others are held to.
    const std::vector<float> want = project();
    for (const qor::test::host_env::Env& env : qor::test::host_env::hostile_envs()) {
        SCOPED_TRACE(env.name);
        std::vector<float> got;
        const qor::test::host_env::Words after =
            qor::test::host_env::run_under(env, [&] { got = project(); });
        EXPECT_EQ(after, qor::test::host_env::wanted_words(env)) << "the caller's control words";
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t m = 0; m < got.size(); ++m) {
            // Comparing bits rather than values also tells -0 from 0 and leaves no tolerance for a
            // last bit rounded the other way.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[m]), std::bit_cast<std::uint32_t>(want[m]))
                << "output " << m;
        }
    }
}

// Inputs are refused or kept from the bits of value, offset and scale, and
// normalised later or, where the quotient could overflow or the scale is
// subnormal, at once: each case its own input, weighing 1 in its own output,
// gives what normalising at once under the default environment gives, under
// every environment a host may set.
TEST_F(Tavo, InputsAcceptedAndNormalisedAsAtOnceUnderEveryEnvironment) {
    const float kMaxFloat = std::numeric_limits<float>::max();
    const float kInfF = std::numeric_limits<float>::infinity();
    // Some cases by number: 1e-38 / 1e-310 is about 1e272 and is taken, while 1 / 1e-310 is 1e310
    // and is refused. Dividing -4 by an infinite scale gives -0, which is finite and so taken. At
    // the exponent bound, a value just below 2^128 over 2^-894 stays just below 2^1022.
    const struct {
        const char* label;
        float value;
        double offset;
        double scale;
    } cases[] = {
        {"plain", 14.0f, 10.0, 2.0},
        {"inexact quotient", 1.0f, 0.0, 3.0},
        {"subnormal value", 1e-40f, 0.0, 0.5},
        {"subnormal offset", 0.0f, 4.9e-324, 1.0},
        {"subnormal scale", 1e-38f, 0.0, 1e-310},
        {"subnormal scale, overflowing", 1.0f, 0.0, 1e-310},
        {"scale -0", 1.0f, 0.0, -0.0},
        {"scale NaN", 1.0f, 0.0, kNaN},
        {"scale +infinity", 6.0f, 10.0, kInf},
        {"offset +infinity", 1.0f, kInf, 1.0},
        {"offset NaN", 1.0f, kNaN, 1.0},
        {"exponent gap at the bound", kMaxFloat, 0.0, std::ldexp(1.0, -894)},
        {"one past the bound, finite", kMaxFloat, 0.0, std::ldexp(1.0, -895)},
        {"two past the bound, overflowing", kMaxFloat, 0.0, std::ldexp(1.0, -896)},
        {"largest offset, scale 1/2: overflowing", 1.0f, -1.7e308, 0.5},
        {"largest offset, scale 1", 1.0f, 1.7e308, 1.0},
        {"value NaN", std::numeric_limits<float>::quiet_NaN(), 0.0, 1.0},
        {"value -infinity", -kInfF, 0.0, 1.0},
    };
    constexpr int K = static_cast<int>(std::size(cases));
    static_assert(K >= 16, "reading every output takes the pass over all of them");
    std::vector<double> c((K + 2) * K);
    for (int k = 0; k < K; ++k) {
        // With weights only on the diagonal, output k shows input k alone, so a wrong value
        // appears under the label of its own case.
        c[k * K + k] = 1.0;
        c[K * K + k] = cases[k].offset;
        c[(K + 1) * K + k] = cases[k].scale;
    }
    const std::string file = write("bits.coef", coef_file(K + 2, K, c));

    // What normalising at once gives, here under the default environment;
    // a refused input keeps the 0 of the load.
    std::vector<std::int16_t> accepted(K);
    std::vector<double> d(K);
    for (int k = 0; k < K; ++k) {
        const double x = (static_cast<double>(cases[k].value) - cases[k].offset) / cases[k].scale;
        // The expected answer is decided by the quotient itself: finite is taken, anything else
        // refused. A refused input counts as 0 in the reference, as otherwise 0 x infinity would
        // put NaN into the other outputs.
        accepted[k] = std::isfinite(x) ? 1 : 0;
        d[k] = accepted[k] != 0 ? x : 0.0;
    }
    std::vector<std::uint32_t> want(K);
    for (int m = 0; m < K; ++m) {
        double sum = 0.0;
        for (int j = 0; j < K; ++j) sum = c[j * K + m] * d[j] + sum;
        want[m] = std::bit_cast<std::uint32_t>(static_cast<float>(sum));
    }

    // The results go out through references because ASSERT needs a function that returns nothing.
    // got has one place more than there are inputs, for the single read of output 5, which happens
    // before the others are read.
    const auto run = [&](std::vector<std::int16_t>& results, std::vector<std::uint32_t>& got) {
        ASSERT_EQ(XAL_TAVO_OPEN(4, file.c_str()), 1);
        for (int k = 0; k < K; ++k) {
            results[k] = TAVO_INPUT(4, static_cast<std::int16_t>(k + 1), cases[k].value);
        }
        float one = 0.0f;
        ASSERT_EQ(TAVO_OUTPUT(4, 5, &one), 1);  // one read: the column walk
        got[K] = std::bit_cast<std::uint32_t>(one);
        const std::vector<float> all = outputs(4);  // every output: the pass
        for (int m = 0; m < K; ++m) got[m] = std::bit_cast<std::uint32_t>(all[m]);
    };
    std::vector<qor::test::host_env::Env> envs = qor::test::host_env::hostile_envs();
    // The default environment runs first, with the x87 control word as it stands, so a fault that
    // has nothing to do with the environment shows there already.
    envs.insert(envs.begin(), {"the default", qor::test::host_env::kMxcsrDefault,
                               qor::test::host_env::read_words().x87});
    for (const qor::test::host_env::Env& env : envs) {
        SCOPED_TRACE(env.name);
        std::vector<std::int16_t> results(K);
        std::vector<std::uint32_t> got(K + 1);
        qor::test::host_env::run_under(env, [&] { run(results, got); });
        for (int k = 0; k < K; ++k) {
            SCOPED_TRACE(cases[k].label);
            EXPECT_EQ(results[k], accepted[k]);
            EXPECT_EQ(got[k], want[k]);
        }
        // Output 5 has index 4, so the single read must equal the same output of the reference.
        EXPECT_EQ(got[K], want[4]) << "the single read";
    }
}

// An input set again before the outputs are read counts with its last
// value, whether that one waits or was normalised at once; a refused one
// leaves the value before; a reload drops what waits.
TEST_F(Tavo, TheLastValueOfAnInputCountsWhereverItWasNormalised) {
    // One input of weight 2^-1000, offset 0 and scale 2^-895: 1.0 waits,
    // 2^127 is normalised at once (to 2^1022).
    const std::vector<double> matrix = {std::ldexp(1.0, -1000), 0.0, std::ldexp(1.0, -895)};
    const std::string file = write("one.coef", coef_file(3, 1, matrix));
    ASSERT_EQ(XAL_TAVO_OPEN(2, file.c_str()), 1);
    const float big = std::ldexp(1.0f, 127);
    const auto output = [] {
        float out = 0.0f;
        EXPECT_EQ(TAVO_OUTPUT(2, 1, &out), 1);
        return out;
    };
    // The value normalised at once must win over the one waiting: 2^127 / 2^-895 = 2^1022, times
    // the weight 2^-1000 gives 2^22. If the waiting 1.0 were normalised at the read, it would
    // overwrite this with 2^-105.
    EXPECT_EQ(TAVO_INPUT(2, 1, 1.0f), 1);
    EXPECT_EQ(TAVO_INPUT(2, 1, big), 1);
    EXPECT_EQ(output(), std::ldexp(1.0f, 22));
    // Now the other way round: the later 1.0 waits and has to replace the value already
    // normalised, giving 2^895 x 2^-1000 = 2^-105.
    EXPECT_EQ(TAVO_INPUT(2, 1, big), 1);
    EXPECT_EQ(TAVO_INPUT(2, 1, 1.0f), 1);
    EXPECT_EQ(output(), std::ldexp(1.0f, -105));
    EXPECT_EQ(TAVO_INPUT(2, 1, 0.5f), 1);
    // The refused NaN must leave the 0.5 that is still waiting: 2^894 x 2^-1000 = 2^-106.
    EXPECT_EQ(TAVO_INPUT(2, 1, std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(output(), std::ldexp(1.0f, -106));
    EXPECT_EQ(TAVO_INPUT(2, 1, 1.0f), 1);
    ASSERT_EQ(XAL_TAVO_OPEN(2, file.c_str()), 1);
    EXPECT_EQ(output(), 0.0f) << "the reload's zero, not the value set before it";
}

// A reload makes the rules again for every input of the new matrix, also
// those beyond the old one's: zero scales refuse from the first input on.
TEST_F(Tavo, ReloadIntoAWiderMatrixJudgesByItsOwnScales) {
    const std::vector<double> one = {1.0, 0.0, 1.0};
    const std::vector<double> scales = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,      0,
                                        1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1e-300, 1};
    ASSERT_EQ(XAL_TAVO_OPEN(3, write("one.coef", coef_file(3, 1, one)).c_str()), 1);
    // The input has to be set before the second load, so that there are rules of the old matrix
    // which could wrongly survive. With offset 0 and scale 1 the 2 is taken here and must be
    // refused after the reload.
    ASSERT_EQ(TAVO_INPUT(3, 1, 2.0f), 1) << "rules of the one input made";
    ASSERT_EQ(XAL_TAVO_OPEN(3, write("scales.coef", coef_file(6, 4, scales)).c_str()), 1);
    EXPECT_EQ(TAVO_INPUT(3, 1, 2.0f), 0) << "scale 0, where the old input took 2";
    // Input 2 has offset 5 and scale 0 in the new matrix, so 0.0 would give -5 / 0. The old matrix
    // had one input, so no earlier rule exists for this one.
    EXPECT_EQ(TAVO_INPUT(3, 2, 0.0f), 0) << "scale 0, beyond the old matrix";
    EXPECT_EQ(TAVO_INPUT(3, 4, 3.0f), 1);
    EXPECT_EQ(outputs(3), (std::vector<float>{3.0f, 0.0f, 0.0f, 0.0f}));
}

// --- Loading -----------------------------------------------------------------

// Both entries load alike; TAVO_LOAD shows nothing and describes the
// failure with the report XAL_TAVO_OPEN shows.
// Inputs 1..n set all or none: a value refused anywhere leaves every input
// as it was, bit for bit, whether the earlier values wait or were read, and
// names the first input refused; values taken are stored as TAVO_INPUT
// stores them. Under every environment a host may set.
TEST_F(Tavo, InputsSetAllOrNone) {
    // Input 2 (weight 2^-1000, scale 2^-897) normalises 2^126 and 2^125 at
    // once and overflows on 2^127; input 3's scale 0 refuses every value.
    constexpr int K = 4;
    // For input 2, 2^126 / 2^-897 = 2^1023 still fits a double and 2^127 gives 2^1024, which does
    // not. Its weight 2^-1000 brings the taken values back into float range: 2^126 gives output
    // 2^23 and 2^125 gives 2^22.
    const double weights[K] = {1.0, std::ldexp(1.0, -1000), 1.0, 1.0};
    const double offsets[K] = {10.0, 0.0, 0.0, 5.0};
    const double scales[K] = {2.0, std::ldexp(1.0, -897), 0.0, 3.0};
    std::vector<double> c((K + 2) * K);
    for (int k = 0; k < K; ++k) {
        c[k * K + k] = weights[k];
        c[K * K + k] = offsets[k];
        c[(K + 1) * K + k] = scales[k];
    }
    const std::string file = write("batch.coef", coef_file(K + 2, K, c));
    // The outputs of raw inputs (input 3 never set), formed here under the
    // default environment.
    const auto expected = [&](const std::vector<float>& raw) {
        std::vector<std::uint32_t> bits(K);
        for (int m = 0; m < K; ++m) {
            const double x = m == 2 ? 0.0 : (static_cast<double>(raw[m]) - offsets[m]) / scales[m];
            bits[m] = std::bit_cast<std::uint32_t>(static_cast<float>(weights[m] * x + 0.0));
        }
        return bits;
    };
    const float big = std::ldexp(1.0f, 126);
    const float half_big = std::ldexp(1.0f, 125);
    const std::vector<std::uint32_t> before = expected({14.0f, big, 0.0f, 7.0f});
    const std::vector<std::uint32_t> taken = expected({16.0f, half_big, 0.0f, 7.0f});

    const float kNaNF = std::numeric_limits<float>::quiet_NaN();
    const float kInfF = std::numeric_limits<float>::infinity();
    // A refusal in a later place tests the undoing: in the third case input 2 takes 2^125 at once
    // before input 3 refuses, and must get its old value back. Five values for four inputs fail on
    // their count and name no input, though input 3 would refuse its value as well.
    const struct {
        const char* label;
        std::vector<float> values;
        std::int16_t refused;
    } refusals[] = {
        {"NaN in the middle", {16.0f, kNaNF, 1.0f, 8.0f}, 2},
        {"quotient overflowing at once", {16.0f, std::ldexp(1.0f, 127)}, 2},
        {"scale 0, after one normalised at once", {16.0f, half_big, 1.0f}, 3},
        {"infinity first", {-kInfF}, 1},
        {"more values than inputs", {16.0f, 1.0f, 1.0f, 8.0f, 9.0f}, 0},
    };
    const auto count = [](const std::vector<float>& v) {
        return static_cast<std::int16_t>(v.size());
    };
    const auto bits_of = [](const std::vector<float>& out) {
        std::vector<std::uint32_t> bits(out.size());
        for (std::size_t m = 0; m < out.size(); ++m) bits[m] = std::bit_cast<std::uint32_t>(out[m]);
        return bits;
    };
    // Brings the slot to the same start each time: inputs 1 and 2 set together, input 3 left at
    // the load's 0 and input 4 set alone. Reading the outputs then moves the waiting values to
    // their normalised form, so both states are tried.
    const auto set_before = [&](bool read) {
        ASSERT_EQ(XAL_TAVO_OPEN(5, file.c_str()), 1);
        const std::vector<float> first = {14.0f, big};
        std::int16_t refused = -1;
        ASSERT_EQ(TAVO_INPUTS(5, count(first), first.data(), &refused), 1);
        EXPECT_EQ(refused, 0);
        ASSERT_EQ(TAVO_INPUT(5, 4, 7.0f), 1);
        if (read) {
            EXPECT_EQ(bits_of(outputs(5)), before);
        }
    };

    std::vector<qor::test::host_env::Env> envs = qor::test::host_env::hostile_envs();
    envs.insert(envs.begin(), {"the default", qor::test::host_env::kMxcsrDefault,
                               qor::test::host_env::read_words().x87});
    for (const qor::test::host_env::Env& env : envs) {
        SCOPED_TRACE(env.name);
        qor::test::host_env::run_under(env, [&] {
            for (const bool read : {false, true}) {
                SCOPED_TRACE(read ? "outputs read before" : "inputs waiting");
                for (const auto& r : refusals) {
                    SCOPED_TRACE(r.label);
                    set_before(read);
                    // The check runs before the setting call on the same slot, and both must give
                    // the same answer and the same input. One comparison afterwards covers the
                    // two.
                    for (const auto call : {TAVO_CHECK_INPUTS, TAVO_INPUTS}) {
                        std::int16_t refused = -1;
                        EXPECT_EQ(call(5, count(r.values), r.values.data(), &refused), 0);
                        EXPECT_EQ(refused, r.refused);
                    }
                    EXPECT_EQ(bits_of(outputs(5)), before);
                }
                // Taken: checking stores nothing, setting stores all.
                set_before(read);
                const std::vector<float> next = {16.0f, half_big};
                EXPECT_EQ(TAVO_CHECK_INPUTS(5, count(next), next.data(), nullptr), 1);
                EXPECT_EQ(bits_of(outputs(5)), before);
                EXPECT_EQ(TAVO_INPUTS(5, count(next), next.data(), nullptr), 1);
                EXPECT_EQ(bits_of(outputs(5)), taken);
            }
        });
    }
}

// A call the slot cannot take at all names no input.
TEST_F(Tavo, InputsRefusedAsACall) {
    const float values[2] = {14.0f, 25.0f};
    std::int16_t refused = -1;
    // refused starts at -1, so the 0 shows that the call wrote it even though the slot is empty.
    EXPECT_EQ(TAVO_INPUTS(6, 2, values, &refused), 0) << "an empty slot";
    EXPECT_EQ(refused, 0);
    const std::string file = write("example.coef", kExample);
    ASSERT_EQ(XAL_TAVO_OPEN(6, file.c_str()), 1);
    for (const std::int16_t slot : {0, 11}) EXPECT_EQ(TAVO_INPUTS(slot, 2, values, nullptr), 0);
    EXPECT_EQ(TAVO_INPUTS(6, -1, values, nullptr), 0);
    EXPECT_EQ(TAVO_CHECK_INPUTS(6, 2, nullptr, &refused), 0);
    // Setting no values succeeds and changes nothing, so the outputs are still the zeros of the
    // load.
    EXPECT_EQ(TAVO_INPUTS(6, 0, values, &refused), 1);
    EXPECT_EQ(outputs(6), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(TAVO_INPUTS(6, 2, values, &refused), 1);
    EXPECT_EQ(outputs(6), (std::vector<float>{5.0f, 8.0f}));
}

TEST_F(Tavo, LoadOutcomes) {
    struct Case {
        const char* label;
        std::string bytes;
        std::int16_t result;
        Events events;  // of XAL_TAVO_OPEN
        int allocs;     // GlobalAlloc calls the load made
        Shape shape;
        int kind;
        std::string detail;
    };
    // 24 bytes, as long as three more doubles, which a load must leave unread without complaint.
    const std::string tail(24, '\x7f');
    const Events loaded{"close"};
    const Events unreadable{"beep", kBoxRead, "close"};
    const Events refused{"beep", kBoxMatrix, "close"};
    constexpr int kOk = QOR_LOAD_OK;
    constexpr int kRead = QOR_LOAD_CANNOT_READ;
    constexpr int kBad = QOR_LOAD_BAD_MATRIX;
    const auto zeros = [](int n) { return std::vector<double>(static_cast<std::size_t>(n)); };
    // The header is judged before any memory is asked for, so a refused shape makes 0 allocations,
    // while a short matrix is found after both blocks exist. Several cases sit on either side of a
    // limit: 151 x 217 = 32,767 loads and 152 x 217 = 32,984 does not; 4 rows of 8192 load and 5
    // give 32,768; 8192 columns load and 8193 do not.
    const std::vector<Case> cases = {
        {"exactly the size", kExample, 1, loaded, 2, {4, 2}, kOk, ""},
        {"bytes behind the matrix", kExample + tail, 1, loaded, 2, {4, 2}, kOk, ""},
        {"header 4.9 and 2.0", coef_file(4.9, 2.0, kExampleMatrix), 1, loaded, 2, {4, 2}, kOk, ""},
        {"182 x 180", coef_file(182, 180, zeros(182 * 180)), 1, loaded, 2, {182, 180}, kOk, ""},
        {"2 x 8192", coef_file(2, 8192, zeros(2 * 8192)), 1, loaded, 2, {2, 8192}, kOk, ""},
        {"4 x 8192", coef_file(4, 8192, zeros(4 * 8192)), 1, loaded, 2, {4, 8192}, kOk, ""},
        {"152 x 217: 151 x 217 = 32767",
         coef_file(152, 217, zeros(152 * 217)),
         1,
         loaded,
         2,
         {152, 217},
         kOk,
         ""},
        {"matrix one double short",
         kExample.substr(0, kExample.size() - 8),
         0,
         refused,
         2,
         {4, 2},
         kBad,
         "file holds 7 of the 8 numbers the header announces"},
        {"header only",
         kExample.substr(0, 16),
         0,
         refused,
         2,
         {4, 2},
         kBad,
         "file holds 0 of the 8 numbers the header announces"},
        {"32 x 64 with 1,200 numbers",
         coef_file(32, 64, zeros(1200)),
         0,
         refused,
         2,
         {4, 2},
         kBad,
         "file holds 1,200 of the 2,048 numbers the header announces"},
        {"header of 10 bytes",
         kExample.substr(0, 10),
         0,
         unreadable,
         0,
         {4, 2},
         kRead,
         "file holds 10 bytes, fewer than the 16 of the header"},
        {"empty file",
         "",
         0,
         unreadable,
         0,
         {4, 2},
         kRead,
         "file holds 0 bytes, fewer than the 16 of the header"},
        {"rows NaN",
         coef_file(kNaN, 2, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "header row count is not a number"},
        {"cols infinite",
         coef_file(4, kInf, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "header column count inf is out of range"},
        {"rows 32768",
         coef_file(32768, 2, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "header row count 32768 is out of range"},
        {"cols -32769",
         coef_file(4, -32769, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "header column count -32769 is out of range"},
        {"rows -0.9 (0)",
         coef_file(-0.9, 2, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 0 x columns 2: fewer than 2 rows (the offset and scale rows)"},
        {"rows 1",
         coef_file(1, 2, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 1 x columns 2: fewer than 2 rows (the offset and scale rows)"},
        {"cols 0",
         coef_file(4, 0, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 4 x columns 0: no columns"},
        {"cols -2",
         coef_file(4, -2, kExampleMatrix),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 4 x columns -2: no columns"},
        {"more weighted inputs than columns",
         coef_file(5, 2, zeros(10)),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 5 x columns 2: 3 weight rows but only 2 columns"},
        {"183 x 181",
         coef_file(183, 181, zeros(183 * 181)),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 183 x columns 181: (rows - 1) x columns is 32,942, more than 32,767"},
        {"153 x 217",
         coef_file(153, 217, zeros(153 * 217)),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 153 x columns 217: (rows - 1) x columns is 32,984, more than 32,767"},
        {"5 x 8192",
         coef_file(5, 8192, zeros(5 * 8192)),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 5 x columns 8192: (rows - 1) x columns is 32,768, more than 32,767"},
        {"2 x 8193",
         coef_file(2, 8193, zeros(2 * 8193)),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 2 x columns 8193: more than 8192 columns"},
        {"3 x 9000, header alone",
         coef_file(3, 9000, {}),
         0,
         refused,
         0,
         {4, 2},
         kBad,
         "rows 3 x columns 9000: more than 8192 columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Entry& entry : kEntries) {
            SCOPED_TRACE(entry.name);
            // The example is loaded again for each entry, so that a failure has something to keep
            // and the counters cover only the load under test.
            load_example(3);
            const std::string file = write("case.coef", c.bytes);
            QorLoadFailure f;
            std::memset(&f, 0x5a, sizeof f);  // every field must be written
            EXPECT_EQ(
                entry.described ? TAVO_LOAD(3, file.c_str(), &f) : XAL_TAVO_OPEN(3, file.c_str()),
                c.result);
            EXPECT_EQ(rec.events, entry.described ? unshown(c.events) : c.events);
            EXPECT_EQ(rec.allocs, c.allocs);
            // This holds for both outcomes: a successful load frees the two old blocks, and a
            // failed one keeps them and frees what it had allocated.
            EXPECT_EQ(rec.live.size(), 2u) << "the slot holds exactly its two blocks";
            if (entry.described) {
                EXPECT_EQ(f.kind, c.kind);
                EXPECT_EQ(box_of(f), box_in(c.events));
                EXPECT_STREQ(f.detail, c.detail.c_str());
                // The faults here lie in the file's contents, so no system error belongs to them.
                EXPECT_EQ(f.system_error, 0);
                EXPECT_EQ(f.reserved, 0);
            }
            if (c.result == 1) {
                EXPECT_EQ(shape(3), c.shape);
                EXPECT_EQ(outputs(3),
                          std::vector<float>(static_cast<std::size_t>(c.shape.cols), 0.0f));
            } else {
                expect_example_in_use(3);
            }
        }
    }
}

// The system's reason comes with a file that cannot be opened or read.
TEST_F(Tavo, UnopenableOrUnreadableFileKeepsTheEarlierMatrix) {
    struct Case {
        const char* label;
        std::string file;
        bool null_path;
        Events events;  // of XAL_TAVO_OPEN
        int kind;
        int system_error;
        std::string detail;
    };
    using qor::test::kNoSuchFile;
    using qor::test::system_words;
    // A file that could not be opened has no close among its events. An empty name joined to the
    // test's folder is the folder itself: POSIX opens it and fails on the first read, whereas
    // Windows refuses to open it.
    const std::vector<Case> cases = {
        {"missing file",
         path("missing.coef"),
         false,
         {"beep", kBoxOpen},
         QOR_LOAD_CANNOT_OPEN,
         kNoSuchFile,
         system_words(kNoSuchFile)},
#if defined(_WIN32)
        // Windows does not open a folder as a file.
        {"a folder",
         path(""),
         false,
         {"beep", kBoxOpen},
         QOR_LOAD_CANNOT_OPEN,
         qor::test::kAccessDenied,
         system_words(qor::test::kAccessDenied)},
#else
        {"a folder",
         path(""),
         false,
         {"beep", kBoxRead, "close"},
         QOR_LOAD_CANNOT_READ,
         EISDIR,
         std::string("the header cannot be read: ") + std::strerror(EISDIR)},
#endif
        {"no name", "", true, {"beep", kBoxOpen}, QOR_LOAD_CANNOT_OPEN, 0, "no file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Entry& entry : kEntries) {
            SCOPED_TRACE(entry.name);
            load_example(2);
            const char* name = c.null_path ? nullptr : c.file.c_str();
            QorLoadFailure f{};
            EXPECT_EQ(entry.described ? TAVO_LOAD(2, name, &f) : XAL_TAVO_OPEN(2, name), 0);
            EXPECT_EQ(rec.events, entry.described ? unshown(c.events) : c.events);
            if (entry.described) {
                EXPECT_EQ(f.kind, c.kind);
                EXPECT_EQ(box_of(f), box_in(c.events));
                EXPECT_EQ(f.system_error, c.system_error);
                EXPECT_STREQ(f.detail, c.detail.c_str());
            }
            expect_example_in_use(2);
        }
    }
}

TEST_F(Tavo, PlatformFaultsLeaveTheSlotAsItWas) {
    struct Case {
        const char* label;
        int fail_alloc;
        int fail_lock;
        int fail_read;
        bool read_short;
        Events events;  // of XAL_TAVO_OPEN
        int system_error;
        std::string detail;
    };
    // When memory runs out the file is closed before the beep and the box; after a failed read the
    // box comes first and the close last.
    const Events memory{"close", "beep", kBoxMemory};
    const std::string no_matrix = "no memory for the matrix (8 numbers, 64 bytes)";
    const std::string no_inputs = "no memory for the input vector (2 numbers, 16 bytes)";
    const std::string io_error = qor::test::system_words(qor::test::kIoError);
    const std::vector<Case> cases = {
        {"matrix block not allocated", 1, 0, 0, false, memory, 0, no_matrix},
        {"input vector not allocated", 2, 0, 0, false, memory, 0, no_inputs},
        {"matrix block not locked", 0, 1, 0, false, memory, 0, no_matrix},
        {"input vector not locked", 0, 2, 0, false, memory, 0, no_inputs},
        {"header read fails",
         0,
         0,
         1,
         false,
         {"beep", kBoxRead, "close"},
         qor::test::kIoError,
         "the header cannot be read: " + io_error},
        {"matrix read fails",
         0,
         0,
         2,
         false,
         {"beep", kBoxMatrix, "close"},
         qor::test::kIoError,
         "the matrix cannot be read: " + io_error},
        {"matrix read one byte short",
         0,
         0,
         2,
         true,
         {"beep", kBoxMatrix, "close"},
         0,
         "file holds 7 of the 8 numbers the header announces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Entry& entry : kEntries) {
            SCOPED_TRACE(entry.name);
            load_example(4);
            // The faults are set after load_example, which replaces rec and so would clear them.
            // Each has fired by the end of the case's load, and the counts have moved past it, so
            // the next load_example does not run into it.
            rec.fail_alloc = c.fail_alloc;
            rec.fail_lock = c.fail_lock;
            rec.fail_read = c.fail_read;
            rec.read_short = c.read_short;
            const std::string file = write("example.coef", kExample);
            QorLoadFailure f{};
            EXPECT_EQ(
                entry.described ? TAVO_LOAD(4, file.c_str(), &f) : XAL_TAVO_OPEN(4, file.c_str()),
                0);
            EXPECT_EQ(rec.events, entry.described ? unshown(c.events) : c.events);
            EXPECT_EQ(rec.live.size(), 2u) << "new blocks released, old ones kept";
            if (entry.described) {
                EXPECT_EQ(box_of(f), box_in(c.events));
                EXPECT_EQ(f.system_error, c.system_error);
                EXPECT_STREQ(f.detail, c.detail.c_str());
            }
            expect_example_in_use(4);
        }
    }
}

TEST_F(Tavo, ReloadReplacesBothBlocksAndZeroesInputs) {
    load_example(1);
    const std::set<void*> before = rec.live;
    EXPECT_EQ(XAL_TAVO_OPEN(1, write("example.coef", kExample).c_str()), 1);
    EXPECT_EQ(outputs(1), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(qor::slots[0].Data[0], 0.0);
    EXPECT_EQ(qor::slots[0].Data[1], 0.0);
    EXPECT_EQ(rec.live.size(), 2u);
    // No new block may equal an old one. This relies on the load getting its new blocks while the
    // old ones are still allocated; had they been freed first, the same addresses might come back.
    for (void* block : rec.live) EXPECT_EQ(before.count(block), 0u) << "a block was kept";
}

TEST_F(Tavo, OneFileInTwoSlotsGivesTwoCopies) {
    const std::string path = write("example.coef", kExample);
    ASSERT_EQ(XAL_TAVO_OPEN(5, path.c_str()), 1);
    ASSERT_EQ(XAL_TAVO_OPEN(6, path.c_str()), 1);
    set_inputs(5, {14.0f, 25.0f});
    EXPECT_EQ(outputs(6), (std::vector<float>{0.0f, 0.0f}));
    // Slot 6 gets (12 - 10) / 2 = 1 and (20 - 20) / 5 = 0, hence outputs 1 and 2. Slot 5 is read
    // last, to show that setting slot 6 did not reach it.
    set_inputs(6, {12.0f, 20.0f});
    EXPECT_EQ(outputs(6), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(outputs(5), (std::vector<float>{5.0f, 8.0f}));
}

// An empty slot: no blocks, no shape, and inputs refused.
void expect_empty(std::int16_t slot) {
    EXPECT_EQ(qor::slots[slot - 1].coffs, nullptr);
    EXPECT_EQ(qor::slots[slot - 1].Data, nullptr);
    EXPECT_EQ(shape(slot), (Shape{0, 0}));
    EXPECT_EQ(TAVO_INPUT(slot, 1, 1.0f), 0);
    float out = 7.0f;
    // Reading from an empty slot succeeds and writes 0; the 7 put in beforehand proves that the
    // write took place.
    EXPECT_EQ(TAVO_OUTPUT(slot, 1, &out), 1);
    EXPECT_EQ(out, 0.0f);
}

TEST_F(Tavo, EverySlotIsEmptyBeforeAnyLoad) {
    for (std::int16_t slot = 1; slot <= QOR_SLOT_COUNT; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        expect_empty(slot);
        // An empty slot has no range to check an output number against, so 0 and 99 succeed as
        // well; a loaded slot refuses such numbers.
        for (std::int16_t index : {1, 0, 99}) {
            float out = 7.0f;
            EXPECT_EQ(TAVO_OUTPUT(slot, index, &out), 1);
            EXPECT_EQ(out, 0.0f);
        }
    }
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(Tavo, NumbersOutOfRangeTouchNothing) {
    load_example(1);
    const std::string path = write("example.coef", kExample);
    // The slots run from 1 to 10, so 0 and 11 are the nearest wrong ones. The 16-bit extremes
    // would show an index computed before the check. The variables set to 7 must come back
    // unchanged.
    for (std::int16_t slot : {0, 11, -1, INT16_MIN, INT16_MAX}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(XAL_TAVO_OPEN(slot, path.c_str()), 0);
        QorLoadFailure f{};
        EXPECT_EQ(TAVO_LOAD(slot, path.c_str(), &f), 0);
        EXPECT_EQ(f.kind, QOR_LOAD_BAD_SLOT);
        EXPECT_EQ(f.text, nullptr);
        EXPECT_EQ(f.detail, "slot " + std::to_string(slot) + " is not 1 to 10");
        EXPECT_EQ(TAVO_INPUT(slot, 1, 14.0f), 0);
        float out = 7.0f;
        EXPECT_EQ(TAVO_OUTPUT(slot, 1, &out), 0);
        std::int16_t rows = 7;
        std::int16_t cols = 7;
        EXPECT_EQ(TAVO_SHAPE(slot, &rows, &cols), 0);
        EXPECT_EQ(out, 7.0f);
        EXPECT_EQ(rows, 7);
        EXPECT_EQ(cols, 7);
    }
    // The example has two inputs and two outputs, so 3 is the first number too many.
    for (std::int16_t index : {0, 3, -1, INT16_MIN, INT16_MAX}) {
        SCOPED_TRACE("index " + std::to_string(index));
        EXPECT_EQ(TAVO_INPUT(1, index, 99.0f), 0);
        float out = 7.0f;
        EXPECT_EQ(TAVO_OUTPUT(1, index, &out), 0);
        EXPECT_EQ(out, 7.0f);
    }
    // A null target is refused in a loaded slot and in an empty one, although an empty slot
    // otherwise succeeds on a read.
    EXPECT_EQ(TAVO_OUTPUT(1, 1, nullptr), 0);
    EXPECT_EQ(TAVO_OUTPUT(2, 1, nullptr), 0) << "empty slot";
    EXPECT_TRUE(rec.events.empty()) << "no report, no file opened";
    EXPECT_EQ(rec.allocs, 0);
    expect_example_in_use(1);
}

// --- Reports -----------------------------------------------------------------

#ifndef _WIN32
TEST_F(Tavo, DefaultReporterWritesOneLineToStandardError) {
    QorReporter mine{};
    // A null callback selects the built-in reporter, and the call hands back the one it replaced.
    // The fixture's teardown sets the reporter again, so the change stays within this test.
    EXPECT_EQ(TAVO_SET_REPORTER(nullptr, nullptr, &mine), 1);
    EXPECT_TRUE(mine.report == &recording_report) << "the reporter it replaced";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(XAL_TAVO_OPEN(1, path("missing.coef").c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TAVO Error: Cannot open coefficient file!\n");
}
#endif

TEST_F(Tavo, TavoLoadNeedsNoRecord) {
    EXPECT_EQ(TAVO_LOAD(1, path("missing.coef").c_str(), nullptr), 0);
    EXPECT_EQ(TAVO_LOAD(1, write("example.coef", kExample).c_str(), nullptr), 1);
    EXPECT_EQ(rec.events, Events{"close"});
    EXPECT_EQ(shape(1), (Shape{4, 2}));
}

// One thread swaps between two reporters while another's loads fail: every
// report and every replaced reporter pairs a callback with its own context.
struct Pairing {
    std::atomic<int> reports{0};
    std::atomic<int> mismatched{0};
};
Pairing pairing;
// Only the addresses of these two serve, as the contexts that belong to report_a and report_b.
int context_a = 0;
int context_b = 0;

void QOR_CALL report_a(void* context, const char*, const char*, std::uint16_t) {
    ++pairing.reports;
    if (context != &context_a) ++pairing.mismatched;
}
void QOR_CALL report_b(void* context, const char*, const char*, std::uint16_t) {
    ++pairing.reports;
    if (context != &context_b) ++pairing.mismatched;
}

// The third pair, recording_report with a null context, is the fixture's own, which the first swap
// replaces.
bool paired(const QorReporter& r) {
    if (r.report == &report_a) return r.context == &context_a;
    if (r.report == &report_b) return r.context == &context_b;
    return r.report == &recording_report && r.context == nullptr;
}

TEST_F(Tavo, ReporterChangesWhileAnotherThreadReports) {
    constexpr int kLoads = 2000;
    const std::string missing = path("missing.coef");
    // Both loops are bounded: a lock need not be fair, and under wine a
    // thread that only swaps may keep it from the other for minutes.
    int unpaired = 0;
    // Both threads wait here, so the swaps overlap the failing loads instead of being over before
    // the first one begins.
    qor::test::StartLine start(2);
    std::thread swapper([&] {
        start.arrive_and_wait();
        for (int n = 0; n < kLoads; ++n) {
            const bool a = n % 2 == 0;
            QorReporter previous{};
            TAVO_SET_REPORTER(a ? report_a : report_b, a ? &context_a : &context_b, &previous);
            unpaired += !paired(previous);
        }
    });
    start.arrive_and_wait();
    int failed = 0;
    // The loads stay on this thread, so the recorders' events are written by one thread only. The
    // other thread merely swaps reporters and writes unpaired, which is read after the join.
    for (int n = 0; n < kLoads; ++n) failed += XAL_TAVO_OPEN(1, missing.c_str()) == 0;
    swapper.join();

    EXPECT_EQ(failed, kLoads);
    EXPECT_EQ(pairing.mismatched, 0) << "a callback got another reporter's context";
    EXPECT_EQ(unpaired, 0) << "a replaced reporter came back torn";
    // Until the first swap a failure still goes to recording_report and lands among the events as
    // a box. Those are added to the counted reports, so a lost or doubled report changes the sum.
    const auto boxes = std::count_if(rec.events.begin(), rec.events.end(),
                                     [](const std::string& e) { return e.rfind("box ", 0) == 0; });
    EXPECT_EQ(pairing.reports + boxes, kLoads) << "each failure reaches one reporter";
}

TEST_F(Tavo, FrontReportsAndKeepsNumbersInRange) {
    EXPECT_THROW(qor::Projector(0), std::out_of_range);
    EXPECT_THROW(qor::Projector(11), std::out_of_range);

    const qor::Projector p(8);
    const std::optional<qor::Report> report = p.load(path("missing.coef"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, qor::LoadFailure::cannot_open);
    EXPECT_EQ(report->text, "Cannot open coefficient file!");
    EXPECT_EQ(report->title, "TAVO Error");
    EXPECT_EQ(report->style, 0x2000);
    EXPECT_EQ(report->detail, qor::test::system_words(qor::test::kNoSuchFile));
    EXPECT_EQ(report->system_error, qor::test::kNoSuchFile);
    const std::optional<qor::Report> refused = p.load(write("wide.coef", coef_file(3, 9000, {})));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, qor::LoadFailure::bad_matrix);
    EXPECT_EQ(refused->text, "Error Reading Coefficient File!");
    EXPECT_EQ(refused->detail, "rows 3 x columns 9000: more than 8192 columns");
    // The one close belongs to the file with the bad header; the missing file was not opened.
    EXPECT_EQ(rec.events, Events{"close"}) << "the front shows nothing, not even a beep";

    ASSERT_FALSE(p.load(write("example.coef", kExample)));
    EXPECT_EQ(p.rows(), 4);
    EXPECT_EQ(p.cols(), 2);
    const float in[] = {14.0f, 25.0f, 1.0f};
    // Three values for two inputs throw, and the same array cut to two is then taken.
    EXPECT_THROW(p.set_inputs(in), std::out_of_range);
    p.set_inputs(std::span(in, 2));
    // 65537 is 65536 + 1 and would become 1 if cut to 16 bits. Setting such an input returns
    // false, while reading such an output throws. Had the 12 reached input 1, output 1 would be 1
    // x 1 + 3 x 1 = 4 instead of the 5 expected below.
    EXPECT_FALSE(p.set_input(65537, 12.0f)) << "must not wrap onto input 1";
    EXPECT_THROW(p.output(65537), std::out_of_range);
    EXPECT_THROW(p.output(3), std::out_of_range);
    EXPECT_EQ(p.output(1), 5.0f);
    EXPECT_EQ(p.output(2), 8.0f);
}

// --- Release -----------------------------------------------------------------

TEST_F(Tavo, FreeSlotsReleasesEveryBlock) {
    EXPECT_EQ(WEP(0), 1) << "nothing loaded";
    EXPECT_TRUE(rec.events.empty());

    const std::string path = write("example.coef", kExample);
    for (std::int16_t slot : {1, 4, 10}) ASSERT_EQ(XAL_TAVO_OPEN(slot, path.c_str()), 1);
    // Slot 1 in use (its input rules made, its outputs read) when freed.
    ASSERT_EQ(TAVO_INPUT(1, 1, 14.0f), 1);
    ASSERT_EQ(outputs(1).size(), 2u);
    // The allocations are not counted from 0 here, so the fault is set relative to the present
    // count: the second one from now is the input vector for slot 2. The matrix block obtained
    // just before it must be given back, which leaves the six blocks of slots 1, 4 and 10.
    rec.fail_alloc = rec.allocs + 2;
    EXPECT_EQ(XAL_TAVO_OPEN(2, path.c_str()), 0);
    EXPECT_EQ(rec.live.size(), 6u);

    qor::FreeSlots();
    EXPECT_TRUE(rec.live.empty());
    for (std::int16_t slot = 1; slot <= QOR_SLOT_COUNT; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        expect_empty(slot);
    }
    // A second release must find the slots empty; freeing a block again would fail the check in
    // recording_free.
    qor::FreeSlots();  // again: nothing left to release
    EXPECT_TRUE(rec.live.empty());
}

}  // namespace
