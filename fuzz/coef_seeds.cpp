// Writes the seed corpus of the coefficient-file fuzzer into the directory
// given as the only argument: well-formed files of several shapes and a few
// that each fail the load in one way.
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Seed {
    const char* name;
    std::vector<double> values;  // header, then matrix
    std::size_t trim = 0;        // bytes cut from the end
};

std::vector<double> shaped(double rows, double cols, std::vector<double> matrix) {
    matrix.insert(matrix.begin(), {rows, cols});
    return matrix;
}

std::vector<double> ramp(int rows, int cols) {
    std::vector<double> m;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) m.push_back(r == rows - 1 ? 1.0 + c : 0.25 * (r - c));
    }
    return shaped(rows, cols, m);
}

bool write(const std::string& dir, const Seed& s) {
    const std::string path = dir + "/" + s.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::size_t bytes = s.values.size() * sizeof(double) - s.trim;
    const bool ok = std::fwrite(s.values.data(), 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: coef_seeds DIR\n");
        return 2;
    }
    const std::vector<double> example = {1, 2, 3, 4, 10, 20, 2, 5};
    const std::vector<Seed> seeds = {
        {"example", shaped(4, 2, example)},
        {"truncated-header", shaped(4.9, 2.0, example)},
        {"longer", shaped(4, 2, {1, 2, 3, 4, 10, 20, 2, 5, 99, 99})},
        {"offset-and-scale-only", ramp(2, 3)},
        {"fewer-weights", ramp(3, 5)},
        {"square", ramp(12, 10)},
        {"zero-scale", shaped(4, 2, {1, 2, 3, 4, 10, 20, 0, 5})},
        {"short-matrix", shaped(4, 2, example), 8},
        {"short-header", {4, 2}, 6},
        {"not-finite", shaped(1.0 / 0.0, 2, example)},
        {"too-many-weights", shaped(5, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
    };
    for (const Seed& s : seeds) {
        if (!write(argv[1], s)) {
            std::perror(s.name);
            return 1;
        }
    }
    return 0;
}
