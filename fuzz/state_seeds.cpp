// Writes the seed corpus of the state fuzzer into the directory given as the
// only argument: series of both indicators on ordinary prices, on prices
// swinging between the float limits, at lengths whose averages cannot settle,
// with prices that are not finite, and with a damaged cell; the same through
// the many-series entries.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kIndex = 0x01;
constexpr std::uint8_t kDamage = 0x02;
constexpr std::uint8_t kMany = 0x04;
constexpr std::size_t kBarsBeforeDamage = 40;
constexpr std::size_t kBarsBeforeLaneDamage = 150;

struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

void put(std::vector<std::uint8_t>& out, float x) {
    unsigned char b[4];
    std::memcpy(b, &x, 4);
    out.insert(out.end(), b, b + 4);
}

void put_bits(std::vector<std::uint8_t>& out, std::uint32_t x) {
    unsigned char b[4];
    std::memcpy(b, &x, 4);
    out.insert(out.end(), b, b + 4);
}

// `bars` bars at one length and phase; price(i) gives bar i's price.
template <class Price>
std::vector<std::uint8_t> series(std::uint8_t choices, std::size_t bars, float length, float phase,
                                 Price price) {
    std::vector<std::uint8_t> out{choices};
    for (std::size_t i = 0; i < bars; ++i) {
        if ((choices & kDamage) &&
            i == ((choices & kMany) ? kBarsBeforeLaneDamage : kBarsBeforeDamage)) {
            put_bits(out, 9);        // a cell near the start of the first array
            put_bits(out, 1000000);  // a count or position far out of range
            put_bits(out, 0);
            continue;
        }
        put(out, price(i));
        put(out, length);
        put(out, phase);
    }
    return out;
}

float walk(std::size_t i) { return 100.0f + 3.0f * std::sin(0.3f * static_cast<float>(i)); }

float limits(std::size_t i) {
    if (i < 60 || i > 140) return walk(i);
    return (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
}

float missing(std::size_t i) {
    return i % 17 == 5 ? std::numeric_limits<float>::quiet_NaN() : walk(i);
}

bool write(const std::string& dir, const Seed& s) {
    const std::string path = dir + "/" + s.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) == s.bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: state_seeds DIR\n");
        return 2;
    }
    std::vector<Seed> seeds;
    for (std::uint8_t which : {std::uint8_t{0}, kIndex}) {
        const std::string name = which == kIndex ? "index-" : "average-";
        seeds.push_back({name + "walk", series(which, 300, 14.0f, 0.0f, walk)});
        seeds.push_back({name + "float-limits", series(which, 400, 14.0f, 100.0f, limits)});
        seeds.push_back({name + "short-length", series(which, 200, -1.5f, -100.0f, walk)});
        seeds.push_back({name + "missing-prices", series(which, 200, 5.5f, 30.0f, missing)});
        seeds.push_back({name + "damaged", series(which | kDamage, 200, 14.0f, 0.0f, walk)});
        // Many series in blocks of 1, 8 and 21 bars.
        const auto many = [&](std::uint8_t more, unsigned block) {
            return static_cast<std::uint8_t>(which | kMany | more | ((block - 1) << 3));
        };
        seeds.push_back({name + "many-walk", series(many(0, 8), 300, 14.0f, 0.0f, walk)});
        seeds.push_back({name + "many-missing", series(many(0, 1), 300, 5.5f, 30.0f, missing)});
        seeds.push_back({name + "many-limits", series(many(0, 21), 330, 14.0f, 100.0f, limits)});
        seeds.push_back({name + "many-damaged", series(many(kDamage, 8), 300, 14.0f, 0.0f, walk)});
    }
    for (const Seed& s : seeds) {
        if (!write(argv[1], s)) {
            std::perror(s.name.c_str());
            return 1;
        }
    }
    return 0;
}
