// The projector per bar: every input set with TAVO_INPUT (or all in one
// TAVO_INPUTS), then every output read with TAVO_OUTPUT; the load of the
// largest coefficient file; and the floors a bar of the largest slot is
// measured against (the bar's one pass over the weight rows with AVX2 and one
// fixed floating-point environment).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench.hpp"
#include "floors.hpp"
#include "ground/float_env.hpp"
#include "qor_aux.h"
#include "series.hpp"
#include "tavo/pass.hpp"

namespace qor::bench {
namespace {

constexpr std::size_t kBars = 1024;

// A seeded coefficient matrix of k inputs and outputs: k weight rows, then
// offsets and scales.
struct Coefficients {
    std::size_t k;
    std::vector<double> matrix;  // (k + 2) x k, row-major

    explicit Coefficients(std::size_t inputs) : k(inputs), matrix((inputs + 2) * inputs) {
        std::mt19937_64 rng(k);
        std::uniform_real_distribution<double> weight(-1.0, 1.0);
        std::uniform_real_distribution<double> scale(0.5, 2.0);
        for (std::size_t i = 0; i < k * k; ++i) matrix[i] = weight(rng);
        for (std::size_t c = 0; c < k; ++c) {
            matrix[k * k + c] = 100.0;
            matrix[(k + 1) * k + c] = scale(rng);
        }
    }

    // Writes the coefficient file and returns its path.
    std::string write() const {
        const auto path = std::filesystem::temp_directory_path() /
                          ("qor_bench_" + std::to_string(k) + "_" +
                           std::to_string(static_cast<long>(::getpid())) + ".coef");
        std::ofstream file(path, std::ios::binary);
        const double header[2] = {static_cast<double>(k + 2), static_cast<double>(k)};
        file.write(reinterpret_cast<const char*>(header), sizeof header);
        file.write(reinterpret_cast<const char*>(matrix.data()),
                   static_cast<std::streamsize>(matrix.size() * sizeof(double)));
        return path.string();
    }
};

// Raw inputs for kBars bars: k seeded random walks, bar after bar.
std::vector<float> inputs_for(std::size_t k) {
    std::vector<float> raw(kBars * k);
    for (std::size_t j = 0; j < k; ++j) {
        const std::vector<float> walk = random_walk(kBars / 2, 1000 + j);
        for (std::size_t b = 0; b < kBars; ++b) raw[b * k + j] = walk[b];
    }
    return raw;
}

// One bar of a slot of k inputs (k + 2 rows of k columns: 7 x 5 and
// 182 x 180): all k inputs set by `set_bar`, then all k outputs read.
template <class SetBar>
void run_bars(benchmark::State& state, SetBar set_bar) {
    const auto k = static_cast<std::size_t>(state.range(0));
    const std::int16_t slot = 1;
    const std::string path = Coefficients(k).write();
    if (XAL_TAVO_OPEN(slot, path.c_str()) != 1) state.SkipWithError("load failed");
    std::filesystem::remove(path);
    const std::vector<float> raw = inputs_for(k);
    const auto n = static_cast<std::int16_t>(k);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            const float* bar = raw.data() + b * k;
            set_bar(slot, n, bar);
            for (std::int16_t m = 0; m < n; ++m) {
                float out;
                TAVO_OUTPUT(slot, m + 1, &out);
                benchmark::DoNotOptimize(out);
            }
        }
    }
    report_bars(state, kBars);
}

// Each input with its own TAVO_INPUT.
void BM_TAVO_bar(benchmark::State& state) {
    run_bars(state, [](std::int16_t slot, std::int16_t n, const float* bar) {
        for (std::int16_t j = 0; j < n; ++j) TAVO_INPUT(slot, j + 1, bar[j]);
    });
}
BENCHMARK(BM_TAVO_bar)->ArgName("inputs")->Arg(5)->Arg(180);

// All inputs in one TAVO_INPUTS, which judges every value before it stores.
void BM_TAVO_bar_batch(benchmark::State& state) {
    run_bars(state, [](std::int16_t slot, std::int16_t n, const float* bar) {
        TAVO_INPUTS(slot, n, bar, nullptr);
    });
}
BENCHMARK(BM_TAVO_bar_batch)->ArgName("inputs")->Arg(5)->Arg(180);

// Loading the 182 x 180 coefficient file, about 260 KB.
void BM_XAL_TAVO_OPEN(benchmark::State& state) {
    const std::string path = Coefficients(180).write();
    for (auto _ : state) {
        if (XAL_TAVO_OPEN(2, path.c_str()) != 1) state.SkipWithError("load failed");
    }
    std::filesystem::remove(path);
    report_bars(state, 1);
}
BENCHMARK(BM_XAL_TAVO_OPEN);

// The normalised inputs of every bar, as the projector holds them.
std::vector<double> normalised_inputs(const Coefficients& c) {
    const std::vector<float> raw = inputs_for(c.k);
    std::vector<double> x(raw.size());
    for (std::size_t b = 0; b < kBars; ++b) {
        for (std::size_t j = 0; j < c.k; ++j) {
            x[b * c.k + j] =
                (raw[b * c.k + j] - c.matrix[c.k * c.k + j]) / c.matrix[(c.k + 1) * c.k + j];
        }
    }
    return x;
}

// Floor: every output of a bar as a sequential dot product over its column
// stored contiguously.
void BM_FloorDotProduct(benchmark::State& state) {
    const Coefficients c(static_cast<std::size_t>(state.range(0)));
    std::vector<double> columns(c.k * c.k);
    for (std::size_t j = 0; j < c.k; ++j) {
        for (std::size_t m = 0; m < c.k; ++m) columns[m * c.k + j] = c.matrix[j * c.k + m];
    }
    const std::vector<double> x = normalised_inputs(c);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            for (std::size_t m = 0; m < c.k; ++m) {
                benchmark::DoNotOptimize(dot_floor(&columns[m * c.k], &x[b * c.k], c.k));
            }
        }
    }
    report_bars(state, kBars);
}
BENCHMARK(BM_FloorDotProduct)->ArgName("inputs")->Arg(5)->Arg(180);

// Reference: the naive projection, each output a walk down its column of
// the row-major matrix.
void BM_NaiveColumnWalk(benchmark::State& state) {
    const Coefficients c(static_cast<std::size_t>(state.range(0)));
    const std::vector<double> x = normalised_inputs(c);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            for (std::size_t m = 0; m < c.k; ++m) {
                benchmark::DoNotOptimize(column_walk(c.matrix.data(), &x[b * c.k], c.k, c.k, m));
            }
        }
    }
    report_bars(state, kBars);
}
BENCHMARK(BM_NaiveColumnWalk)->ArgName("inputs")->Arg(5)->Arg(180);

// Every output in one pass over the weight rows, four rows at a time, each
// sum taking its terms in ascending row order: the projection a bar of all
// outputs must at least do, here for AVX2.
[[gnu::noinline, gnu::target("avx2")]] void pass_over_rows(const double* c, const double* d,
                                                           std::size_t rows, std::size_t cols,
                                                           double* sums, float* out) {
    std::fill_n(sums, cols, 0.0);
    std::size_t j = 0;
    for (; j + 4 <= rows; j += 4) {
        const double* r = c + j * cols;
        for (std::size_t m = 0; m < cols; ++m) {
            double sum = sums[m];
            sum = r[m] * d[j] + sum;
            sum = r[cols + m] * d[j + 1] + sum;
            sum = r[2 * cols + m] * d[j + 2] + sum;
            sum = r[3 * cols + m] * d[j + 3] + sum;
            sums[m] = sum;
        }
    }
    for (; j < rows; ++j) {
        for (std::size_t m = 0; m < cols; ++m) sums[m] = c[j * cols + m] * d[j] + sums[m];
    }
    for (std::size_t m = 0; m < cols; ++m) out[m] = static_cast<float>(sums[m]);
}

// Floor of a bar of every input and output: one guard (the fixed
// environment, set and given back) and one pass over the normalised inputs
// (skipped on a processor without AVX2, which the pass is built for).
void BM_FloorPassAndGuard(benchmark::State& state) {
    if (!unit_runs_here(state, VectorIsa::avx2)) return;
    const Coefficients c(static_cast<std::size_t>(state.range(0)));
    const std::vector<double> x = normalised_inputs(c);
    std::vector<double> sums(c.k);
    std::vector<float> out(c.k);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            const FixedFloatEnv fixed_env;
            pass_over_rows(c.matrix.data(), &x[b * c.k], c.k, c.k, sums.data(), out.data());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    report_bars(state, kBars);
}
BENCHMARK(BM_FloorPassAndGuard)->ArgName("inputs")->Arg(180);

// The projector's own passes over a bar of every input and output, in
// each form the library has: plain and AVX2 (which AVX-512 processors run
// too).
const std::vector<std::int64_t> kPassUnits{static_cast<int>(VectorIsa::scalar),
                                           static_cast<int>(VectorIsa::avx2)};

// Every output in one pass over the weight rows.
void BM_TAVO_pass(benchmark::State& state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!unit_runs_here(state, isa)) return;
    const Coefficients c(static_cast<std::size_t>(state.range(1)));
    const std::vector<double> x = normalised_inputs(c);
    std::vector<double> sums(c.k);
    std::vector<float> out(c.k);
    const int k = static_cast<int>(c.k);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            tavo_pass::project(isa, {c.matrix.data(), &x[b * c.k], k, k, sums.data(), out.data()});
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(vector_isa_name(isa));
    report_bars(state, kBars);
}
BENCHMARK(BM_TAVO_pass)->ArgNames({"isa", "inputs"})->ArgsProduct({kPassUnits, {16, 180}});

// Every input of the bar normalised, as when a script sets them all.
void BM_TAVO_normalise(benchmark::State& state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!unit_runs_here(state, isa)) return;
    const Coefficients c(static_cast<std::size_t>(state.range(1)));
    const std::vector<float> raw = inputs_for(c.k);
    const double* offsets = c.matrix.data() + c.k * c.k;
    std::vector<double> data(c.k);
    const int k = static_cast<int>(c.k);
    for (auto _ : state) {
        for (std::size_t b = 0; b < kBars; ++b) {
            tavo_pass::normalise(isa, {&raw[b * c.k], offsets, offsets + c.k, k, data.data()});
            benchmark::DoNotOptimize(data.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(vector_isa_name(isa));
    report_bars(state, kBars);
}
BENCHMARK(BM_TAVO_normalise)->ArgNames({"isa", "inputs"})->ArgsProduct({kPassUnits, {16, 180}});

}  // namespace
}  // namespace qor::bench
