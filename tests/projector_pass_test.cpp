// Outputs served from one pass over a slot's weight rows must be, bit for
// bit, the column walk of each output over the current inputs, whatever the
// order of inputs, reads, reloads and unloads, and whatever other threads do
// with other slots meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ground/cpu.hpp"
#include "qor/projector.hpp"
#include "qor_aux.h"
#include "tavo/pass.hpp"
#include "tavo/slots.hpp"
#include "tests/support/lockstep_checks.hpp"
#include "tests/support/start_line.hpp"

namespace {

namespace fs = std::filesystem;

// A coefficient matrix with its own column walk, the arithmetic the
// projection must match.
struct Matrix {
    int rows;
    int cols;
    std::vector<double> c;  // rows x cols, row-major
    std::vector<double> d;  // normalised inputs as the slot holds them

    Matrix(int r, int k, std::uint32_t seed) : rows(r), cols(k), c(r * k), d(k, 0.0) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> weight(-3.0, 3.0);
        for (double& x : c) x = weight(rng);
        for (int m = 0; m < k; ++m) {
            c[(r - 2) * k + m] = 10.0 + m;        // offset
            c[(r - 1) * k + m] = 0.5 + 0.25 * m;  // scale
        }
    }

    void set(std::int16_t slot, int input, float raw) {
        ASSERT_EQ(TAVO_INPUT(slot, static_cast<std::int16_t>(input), raw), 1);
        const int k = input - 1;
        d[k] = (static_cast<double>(raw) - c[(rows - 2) * cols + k]) / c[(rows - 1) * cols + k];
    }

    // Output's sum in double, before its rounding to float.
    double sum(int output) const {
        double total = 0.0;
        for (int j = 0; j < rows - 2; ++j) total = c[j * cols + output - 1] * d[j] + total;
        return total;
    }

    float walk(int output) const { return static_cast<float>(sum(output)); }

    std::string write(const fs::path& file) const {
        std::ofstream out(file, std::ios::binary);
        const double header[2] = {static_cast<double>(rows), static_cast<double>(cols)};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(reinterpret_cast<const char*>(c.data()),
                  static_cast<std::streamsize>(c.size() * sizeof(double)));
        return file.string();
    }
};

// A slot's dimensions: rows of its matrix (weight rows, offsets, scales), columns.
struct Shape {
    int rows;
    int cols;
};

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

class ProjectorPass : public ::testing::Test {
  protected:
    void SetUp() override {
        WEP(0);
        const char* base = std::getenv("QOR_TEST_TMPDIR");
        dir_ = (base != nullptr ? fs::path(base) : fs::temp_directory_path()) /
               ("pass-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        WEP(0);
        fs::remove_all(dir_);
    }

    void load(std::int16_t slot, const Matrix& m) {
        ASSERT_EQ(XAL_TAVO_OPEN(slot, m.write(dir_ / "m.coef").c_str()), 1);
    }

    static void expect_output(std::int16_t slot, const Matrix& m, int output) {
        float out = -1.0f;
        ASSERT_EQ(TAVO_OUTPUT(slot, static_cast<std::int16_t>(output), &out), 1);
        ASSERT_EQ(bits(out), bits(m.walk(output))) << "output " << output;
    }

    static void expect_all(std::int16_t slot, const Matrix& m) {
        for (int o = 1; o <= m.cols; ++o) ASSERT_NO_FATAL_FAILURE(expect_output(slot, m, o));
    }

    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

TEST_F(ProjectorPass, EveryReadPatternGivesTheColumnWalk) {
    // Square slots, one with fewer weight rows than columns, and a small one
    // below the size where one pass is used.
    for (Shape shape : {Shape{42, 40}, Shape{12, 30}, Shape{182, 180}, Shape{7, 5}, Shape{2, 20}}) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols);
        Matrix m(shape.rows, shape.cols, static_cast<std::uint32_t>(shape.rows));
        load(3, m);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> raw(0.0f, 100.0f);
        std::uniform_int_distribution<int> input(1, shape.cols);
        ASSERT_NO_FATAL_FAILURE(expect_all(3, m));  // all 0.0 after the load
        for (int bar = 0; bar < 30; ++bar) {
            SCOPED_TRACE(testing::Message() << "bar " << bar);
            switch (bar % 5) {
                case 0:  // every input, then every output
                    for (int k = 1; k <= m.cols; ++k) m.set(3, k, raw(rng));
                    ASSERT_NO_FATAL_FAILURE(expect_all(3, m));
                    break;
                case 1:  // one input, one output, twice
                    m.set(3, input(rng), raw(rng));
                    ASSERT_NO_FATAL_FAILURE(expect_output(3, m, input(rng)));
                    m.set(3, input(rng), raw(rng));
                    ASSERT_NO_FATAL_FAILURE(expect_output(3, m, input(rng)));
                    break;
                case 2:  // an input between reads of the same bar
                    ASSERT_NO_FATAL_FAILURE(expect_output(3, m, 1));
                    ASSERT_NO_FATAL_FAILURE(expect_output(3, m, m.cols));
                    m.set(3, input(rng), raw(rng));
                    ASSERT_NO_FATAL_FAILURE(expect_all(3, m));
                    break;
                case 3:  // a refused input changes nothing
                    EXPECT_EQ(TAVO_INPUT(3, 1, std::numeric_limits<float>::infinity()), 0);
                    ASSERT_NO_FATAL_FAILURE(expect_all(3, m));
                    break;
                case 4:  // the same output read again and again
                    for (int r = 0; r < 3; ++r) ASSERT_NO_FATAL_FAILURE(expect_output(3, m, 2));
                    break;
            }
        }
    }
}

// The reads between the last two changes of the inputs choose how the next
// read computes: after a bar that read every output, the first read of the
// next bar makes the one pass that serves the rest (the reads it serves
// count too); after a bar of one read, the read walks its own column.
TEST_F(ProjectorPass, ReadsOfTheLastBarChooseThePass) {
    Matrix m(42, 40, 5);
    load(2, m);
    const qor::OutputCache& cache = qor::slots[1].outputs;
    for (int bar = 0; bar < 6; ++bar) {
        SCOPED_TRACE(testing::Message() << "every output, bar " << bar);
        for (int k = 1; k <= m.cols; ++k) m.set(2, k, static_cast<float>(bar + k));
        ASSERT_NO_FATAL_FAILURE(expect_output(2, m, 1));
        EXPECT_EQ(cache.valid, bar > 0) << "the first bar follows no reads";
        ASSERT_NO_FATAL_FAILURE(expect_all(2, m));
    }
    for (int bar = 0; bar < 3; ++bar) {
        SCOPED_TRACE(testing::Message() << "one output, bar " << bar);
        m.set(2, 3, 50.0f + static_cast<float>(bar));
        ASSERT_NO_FATAL_FAILURE(expect_output(2, m, 4));
        EXPECT_EQ(cache.valid, bar == 0) << "only after the bars of every output";
    }
}

TEST_F(ProjectorPass, ReloadAndUnloadForgetTheServedOutputs) {
    Matrix first(42, 40, 7);
    load(1, first);
    for (int k = 1; k <= 40; ++k) first.set(1, k, static_cast<float>(k));
    ASSERT_NO_FATAL_FAILURE(expect_all(1, first));

    // Another matrix in the same slot: inputs cleared, outputs 0.0.
    Matrix second(42, 40, 8);
    load(1, second);
    ASSERT_NO_FATAL_FAILURE(expect_all(1, second));
    for (int k = 1; k <= 40; ++k) second.set(1, k, static_cast<float>(2 * k));
    ASSERT_NO_FATAL_FAILURE(expect_all(1, second));

    // Other slots keep their own outputs.
    Matrix other(22, 20, 9);
    load(2, other);
    other.set(2, 3, 42.0f);
    ASSERT_NO_FATAL_FAILURE(expect_all(2, other));
    ASSERT_NO_FATAL_FAILURE(expect_all(1, second));

    // After an unload the slot is empty and answers 0.0.
    EXPECT_EQ(WEP(0), 1);
    float out = -1.0f;
    EXPECT_EQ(TAVO_OUTPUT(1, 1, &out), 1);
    EXPECT_EQ(out, 0.0f);
    load(1, first);
    first.d.assign(40, 0.0);
    ASSERT_NO_FATAL_FAILURE(expect_all(1, first));
}

// Each vector unit's passes over a loaded slot's own matrix and pending
// inputs, and the plain ones, against the walk down each column: the same
// bits, whatever the tails of rows and columns left beside the vectors. On
// x86 the exports run the AVX2 form wherever the processor has AVX2.
TEST_F(ProjectorPass, PassesOfEveryUnitGiveTheColumnWalk) {
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(qor::tavo_pass::unit_here(), std::min(qor::vector_isa(), qor::VectorIsa::avx2));
#endif
    for (Shape shape : {Shape{182, 180}, Shape{23, 21}, Shape{9, 37}, Shape{18, 16}, Shape{7, 5}}) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols);
        Matrix m(shape.rows, shape.cols, static_cast<std::uint32_t>(shape.cols));
        load(4, m);
        const qor::Slot& s = qor::slots[3];
        const double* offsets = s.coffs + (m.rows - 2) * m.cols;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> raw(-1.0e4f, 1.0e4f);
        for (int bar = 0; bar < 20; ++bar) {
            for (int k = 1; k <= m.cols; ++k) m.set(4, k, raw(rng));  // all pending
            for (qor::VectorIsa isa : qor::test::runnable_isas()) {
                SCOPED_TRACE(testing::Message() << qor::vector_isa_name(isa) << ", bar " << bar);
                std::vector<double> d(m.cols, -1.0);
                qor::tavo_pass::normalise(isa, {s.pending.raw, offsets, offsets + m.cols, m.cols,
                                                d.data()});
                for (int k = 0; k < m.cols; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(d[k]),
                              std::bit_cast<std::uint64_t>(m.d[k]))
                        << "input " << k + 1;
                }
                std::vector<double> sums(m.cols, -1.0);
                std::vector<float> out(m.cols, -1.0f);
                qor::tavo_pass::project(isa, {s.coffs, d.data(), m.rows - 2, m.cols, sums.data(),
                                              out.data()});
                // The sums too: an order of terms that differs seldom shows
                // after the rounding to float.
                for (int o = 1; o <= m.cols; ++o) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[o - 1]),
                              std::bit_cast<std::uint64_t>(m.sum(o)))
                        << "output " << o;
                    ASSERT_EQ(bits(out[o - 1]), bits(m.walk(o))) << "output " << o;
                }
            }
        }
    }
}

// Every bar sets every input of the slot and reads every output; the bits
// of all outputs, bar after bar.
std::vector<std::uint32_t> run_bars(std::int16_t slot, const Matrix& m, int bars) {
    std::mt19937 rng(static_cast<std::uint32_t>(slot));
    std::uniform_real_distribution<float> raw(-50.0f, 150.0f);
    std::vector<std::uint32_t> seen;
    seen.reserve(static_cast<std::size_t>(bars * m.cols));
    for (int bar = 0; bar < bars; ++bar) {
        for (int k = 1; k <= m.cols; ++k) TAVO_INPUT(slot, static_cast<std::int16_t>(k), raw(rng));
        for (int o = 1; o <= m.cols; ++o) {
            float out = -1.0f;
            TAVO_OUTPUT(slot, static_cast<std::int16_t>(o), &out);
            seen.push_back(bits(out));
        }
    }
    return seen;
}

// A host may use different slots from different threads: each slot's work
// touches only that slot's memory, its running sums and cached outputs
// included.
TEST_F(ProjectorPass, ThreadsOnDistinctSlotsGiveTheSingleThreadedResults) {
    constexpr int kThreads = 8;
    constexpr int kBars = 150;
    std::vector<Matrix> matrices;
    for (int t = 0; t < kThreads; ++t) {
        // Mostly 64 inputs and outputs, and two slots of the largest square shape.
        const int cols = t % 4 == 3 ? 180 : 64;
        matrices.emplace_back(cols + 2, cols, static_cast<std::uint32_t>(100 + t));
    }
    const auto slot_of = [](int t) { return static_cast<std::int16_t>(t + 1); };
    for (int t = 0; t < kThreads; ++t) load(slot_of(t), matrices[t]);

    std::vector<std::vector<std::uint32_t>> alone(kThreads);
    for (int t = 0; t < kThreads; ++t) alone[t] = run_bars(slot_of(t), matrices[t], kBars);

    // Reloaded, so every slot starts again from zero inputs and no cached outputs.
    for (int t = 0; t < kThreads; ++t) load(slot_of(t), matrices[t]);
    std::vector<std::vector<std::uint32_t>> together(kThreads);
    qor::test::StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            together[t] = run_bars(slot_of(t), matrices[t], kBars);
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "slot " << slot_of(t));
        ASSERT_EQ(together[t].size(), alone[t].size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < alone[t].size(); ++i)
            differing += together[t][i] != alone[t][i];
        EXPECT_EQ(differing, 0u) << "of " << alone[t].size() << " outputs";
    }
}

// Loads through the front report nothing to anyone else: each thread gets
// the failures of its own loads.
TEST_F(ProjectorPass, ThreadsLoadingDistinctSlotsGetTheirOwnReports) {
    constexpr int kThreads = 6;
    constexpr int kLoads = 40;
    std::vector<std::string> good;
    std::vector<std::string> wide;
    for (int t = 0; t < kThreads; ++t) {
        const Matrix m(6, 4 + t, static_cast<std::uint32_t>(t));
        good.push_back(m.write(dir() / ("good" + std::to_string(t) + ".coef")));
        Matrix w(3, 1, 0);
        w.cols = 9000 + t;  // the header alone, refused before the matrix is read
        w.c.clear();
        wide.push_back(w.write(dir() / ("wide" + std::to_string(t) + ".coef")));
    }
    std::vector<int> wrong(kThreads, 0);
    qor::test::StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const qor::Projector p(static_cast<std::int16_t>(t + 1));
            const std::string expected =
                "rows 3 x columns " + std::to_string(9000 + t) + ": more than 8192 columns";
            start.arrive_and_wait();
            for (int n = 0; n < kLoads; ++n) {
                const std::optional<qor::Report> failed = p.load(wide[t]);
                wrong[t] += !failed || failed->detail != expected;
                wrong[t] += p.load(good[t]).has_value() || p.cols() != 4 + t;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "slot " << t + 1;
}

}  // namespace
