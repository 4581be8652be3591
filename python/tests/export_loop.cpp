// Runs one series through the C exports directly, with no front in between.
//
//   qor_export_loop vexa < bars > values   (bars: price, length, phase)
//   qor_export_loop rsi  < bars > values   (bars: price, length)
//
// Bars and values are raw native float32 numbers: the binding's tests feed a
// series through here and through the module and compare the bits.
#include <array>
#include <cstdio>
#include <string_view>

#include "qor_aux.h"

namespace {

void write(float value) { std::fwrite(&value, sizeof value, 1, stdout); }

void run_vexa() {
    std::array<Cell, QOR_FILTER_STATE_CELLS> filter{};
    std::array<Cell, QOR_VEXA_STATE_CELLS> main_state{};
    std::array<Cell, QOR_SORT_WINDOW_CELLS> sort_window{};
    std::array<Cell, QOR_AVG_RING_CELLS> avg_ring{};
    std::array<Cell, QOR_RAW_RING_CELLS> raw_ring{};
    std::array<Cell, QOR_PRICE_HIST_CELLS> price_hist{};
    VEXA_INIT2(filter.data(), main_state.data(), sort_window.data());
    std::array<float, 3> bar{};
    while (std::fread(bar.data(), sizeof(float), bar.size(), stdin) == bar.size()) {
        write(VEXA_UPDATE2(bar[0], bar[1], bar[2], filter.data(), main_state.data(),
                           sort_window.data(), avg_ring.data(), raw_ring.data(),
                           price_hist.data()));
    }
}

void run_rsi() {
    std::array<Cell, QOR_RSI_STATE_CELLS> state{};
    RSI_INIT2(state.data());
    std::array<float, 2> bar{};
    while (std::fread(bar.data(), sizeof(float), bar.size(), stdin) == bar.size()) {
        write(RSI_UPDATE2(bar[0], bar[1], state.data()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view which = argc == 2 ? argv[1] : "";
    if (which == "vexa") {
        run_vexa();
    } else if (which == "rsi") {
        run_rsi();
    } else {
        std::fputs("usage: qor_export_loop vexa|rsi < bars > values\n", stderr);
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
