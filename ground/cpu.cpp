// Run-time detection of the vector unit (see cpu.hpp).
//
// A feature counts only when both the processor has it (cpuid) and the
// operating system saves its registers on a context switch (XCR0, read with
// xgetbv once cpuid reports OSXSAVE).
#include "ground/cpu.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qor {
namespace {

#if defined(__x86_64__) || defined(__i386__)

constexpr std::uint32_t kOsxsave = 1u << 27;  // cpuid 1, ecx
constexpr std::uint32_t kAvx = 1u << 28;      // cpuid 1, ecx
constexpr std::uint32_t kAvx2 = 1u << 5;      // cpuid 7.0, ebx
constexpr std::uint32_t kAvx512f = 1u << 16;  // cpuid 7.0, ebx
// XCR0: SSE and AVX state (bits 1, 2); opmask, upper ZMM halves, ZMM16-31 (5-7).
constexpr std::uint64_t kYmmState = 0x6;
constexpr std::uint64_t kZmmState = 0xE0;

std::uint64_t xcr0() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

VectorIsa detect() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return VectorIsa::scalar;
    if ((c & kOsxsave) == 0 || (c & kAvx) == 0) return VectorIsa::scalar;
    const std::uint64_t saved = xcr0();
    if ((saved & kYmmState) != kYmmState) return VectorIsa::scalar;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return VectorIsa::scalar;
    if ((b & kAvx512f) != 0 && (saved & kZmmState) == kZmmState) return VectorIsa::avx512;
    if ((b & kAvx2) != 0) return VectorIsa::avx2;
    return VectorIsa::scalar;
}

#else

VectorIsa detect() { return VectorIsa::scalar; }

#endif

}  // namespace

VectorIsa vector_isa() noexcept {
    static const VectorIsa isa = detect();
    return isa;
}

bool vector_isa_runs(VectorIsa isa) noexcept {
    return static_cast<int>(isa) <= static_cast<int>(vector_isa());
}

const char* vector_isa_name(VectorIsa isa) noexcept {
    switch (isa) {
        case VectorIsa::avx512:
            return "avx512";
        case VectorIsa::avx2:
            return "avx2";
        case VectorIsa::scalar:
            break;
    }
    return "scalar";
}

}  // namespace qor
