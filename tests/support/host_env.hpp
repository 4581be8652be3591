// Floating-point environments that a host may run the exports under: what a
// program built with fast-math options sets for the whole process (flush to
// zero and denormals are zero), a rounding mode other than to nearest,
// exceptions that trap, and on Windows an x87 precision of 24 bits. Tests set one, call the
// exports, and check both that the results are unchanged and that the caller's control words are as
// it set them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::test::host_env {

inline constexpr std::uint32_t kFlushToZero = 0x8000;
inline constexpr std::uint32_t kDenormalsAreZero = 0x0040;
inline constexpr std::uint32_t kRoundUp = 0x4000;
inline constexpr std::uint32_t kMxcsrDefault = 0x1F80;
// Invalid operation, division by zero and overflow unmasked, as a Delphi
// program starts.
inline constexpr std::uint32_t kMxcsrTrapping = 0x1900;
inline constexpr std::uint16_t kX87Trapping = 0x1332;
inline constexpr std::uint16_t kX87Default = 0x037F;  // 64-bit precision, as a MinGW program starts
inline constexpr std::uint16_t kX87Single = 0x007F;   // 24-bit precision
inline constexpr std::uint16_t kX87Double = 0x027F;   // 53-bit precision, as Windows starts

struct Env {
    std::string name;
    std::uint32_t mxcsr;
    std::uint16_t x87;  // used on Windows only
};

struct Words {
    std::uint32_t mxcsr;
    std::uint16_t x87;
    bool operator==(const Words&) const = default;
};

// The words without what is not control: the exception flags of MXCSR and
// bit 6 of the x87 word, reserved, which reads as 1 on some processors.
inline Words comparable(Words w) {
    w.mxcsr &= ~0x3Fu;
    w.x87 = static_cast<std::uint16_t>(w.x87 | 0x0040);
    return w;
}

inline Words read_words() {
    Words w{};
    __asm__ volatile("stmxcsr %0" : "=m"(w.mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(w.x87));
    return comparable(w);
}

inline void write_words(const Words& w) {
    __asm__ volatile("ldmxcsr %0" : : "m"(w.mxcsr) : "memory");
    __asm__ volatile("fldcw %0" : : "m"(w.x87) : "memory");
}

inline std::vector<Env> hostile_envs() {
    std::vector<Env> envs = {
        {"flush to zero and denormals are zero", kMxcsrDefault | kFlushToZero | kDenormalsAreZero,
         kX87Default},
        {"rounding up, flush to zero", kMxcsrDefault | kRoundUp | kFlushToZero, kX87Default},
        {"exceptions unmasked", kMxcsrTrapping, kX87Default},
    };
#if defined(_WIN32)
    envs.push_back({"x87 at 24 bits", kMxcsrDefault, kX87Single});
    envs.push_back({"x87 at 24 bits, flush to zero and denormals are zero",
                    kMxcsrDefault | kFlushToZero | kDenormalsAreZero, kX87Single});
    envs.push_back({"x87 at 53 bits (Windows' own start)", kMxcsrDefault, kX87Double});
    envs.push_back({"x87 exceptions unmasked", kMxcsrTrapping, kX87Trapping});
#endif
    return envs;
}

// The control words a test sets for `env`; the x87 word is the caller's own
// except on Windows.
inline Words wanted_words(const Env& env) {
    Words w{env.mxcsr, read_words().x87};
#if defined(_WIN32)
    w.x87 = env.x87;
#endif
    return comparable(w);
}

// Runs `work` with the environment `env` set, puts the one before back, and
// returns the control words as they were when `work` returned.
template <class Work>
Words run_under(const Env& env, Work work) {
    const Words before = read_words();
    write_words(wanted_words(env));
    work();
    const Words after = read_words();
    write_words(before);
    return after;
}

}  // namespace qor::test::host_env
