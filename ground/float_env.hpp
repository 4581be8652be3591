// The floating-point environment every export computes under.
//
// Results are defined under round to nearest with subnormal numbers kept,
// and, where the maths library computes pow and log with x87 instructions
// (MinGW's, on Windows), at the x87's 53-bit precision. A host may run
// otherwise: a program built with fast-math options sets flush-to-zero and
// denormals-are-zero for the whole process, and some Windows hosts lower the
// x87 precision to 24 bits. Each export that computes therefore holds
//
//   const qor::FixedFloatEnv fixed_env;
//
// before its first floating-point operation, which sets those control words
// where they differ and gives the caller its own back when the export
// returns. Most exports open with it; TAVO_INPUT and TAVO_OUTPUT take it
// only where they compute (an input is kept raw until it is normalised, an
// output already computed is copied as it is), and the exports that compute
// nothing (LIBMAIN, WEP, TAVO_SHAPE) hold it all the same. In the common
// case, where nothing differs, the cost is a read and a compare.
//
// The control words are no operands of the arithmetic, so the compiler may
// compute on a value it holds in a register (a float argument's widening,
// say, which DAZ would flush) before the word is set, or on a result after
// the caller's word is back. So the float arguments are read through the
// guard, and a float result that is never stored leaves through it:
//
//   const qor::FixedFloatEnv fixed_env(price, length);  // after the words are set
//   ...
//   return fixed_env.result(value);                       // before they go back
//
// Each passes its value through an empty asm statement that the compiler
// must take as changing it and that follows the statement setting the word
// (or precedes the one restoring it): the arithmetic cannot cross it.
#pragma once

#include <cstdint>

#if !defined(__x86_64__) && !defined(__i386__)
#include <cfenv>
#endif

namespace qor {

#if defined(__x86_64__) || defined(__i386__)

namespace float_env {

// MXCSR: bits 0-5 are the exception flags, which stay the caller's; the
// rest is control: DAZ (6), the exception masks (7-12), rounding (13-14) and
// FTZ (15). Wanted: every exception masked, round to nearest, no DAZ or FTZ.
inline constexpr std::uint32_t kMxcsrControl = 0xFFC0;
inline constexpr std::uint32_t kMxcsrWanted = 0x1F80;

inline std::uint32_t read_mxcsr() {
    std::uint32_t csr;
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    return csr;
}
inline void write_mxcsr(std::uint32_t csr) {
    __asm__ volatile("ldmxcsr %0" : : "m"(csr) : "memory");
}

// x as an SSE register operand the compiler must take as changed, ordered
// with the other volatile asm statements of the guard; `after` is a value
// those statements leave (the saved control word), which makes the order a
// dependency as well.
template <class Float>
inline void pin(Float& x, const std::uint32_t& after) {
    __asm__ volatile("" : "+x"(x) : "m"(after));
}

#if defined(_WIN32)
// x87 control word: exception masks (bits 0-5), precision (8-9) and
// rounding (10-11). Wanted: every exception masked, 53-bit precision, round
// to nearest.
inline constexpr std::uint16_t kX87Control = 0x0F3F;
inline constexpr std::uint16_t kX87Wanted = 0x023F;
inline constexpr std::uint16_t kX87Masks = 0x003F;

inline std::uint16_t read_x87() {
    std::uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
inline void write_x87(std::uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw) : "memory"); }
// Before a caller's word that unmasks exceptions comes back: flags that the
// export raised would otherwise fault in the caller's next x87 instruction.
// fnclex clears every x87 flag, those the caller had raised among them.
inline void clear_x87_flags() { __asm__ volatile("fnclex" : : : "memory"); }
#endif

}  // namespace float_env

class FixedFloatEnv {
  public:
    // Fixes the environment, then reads each argument through the guard.
    template <class... Floats>
    explicit FixedFloatEnv(Floats&... arguments) noexcept : mxcsr_(float_env::read_mxcsr()) {
        using namespace float_env;
        mxcsr_changed_ = (mxcsr_ & kMxcsrControl) != kMxcsrWanted;
        if (mxcsr_changed_) write_mxcsr((mxcsr_ & ~kMxcsrControl) | kMxcsrWanted);
#if defined(_WIN32)
        x87_ = read_x87();
        x87_changed_ = (x87_ & kX87Control) != kX87Wanted;
        if (x87_changed_) write_x87(static_cast<std::uint16_t>((x87_ & ~kX87Control) | kX87Wanted));
#endif
        (pin(arguments, mxcsr_), ...);
    }

    // A result computed under the fixed environment, pinned before it goes.
    template <class Float>
    Float result(Float x) const noexcept {
        float_env::pin(x, mxcsr_);
        return x;
    }

    // The caller's control bits come back. MXCSR keeps its exception flags,
    // the caller's and those raised meanwhile, as it would had nothing been
    // changed; so do the x87's, except under a caller's word that unmasks an
    // exception, where every x87 flag is cleared (see clear_x87_flags).
    ~FixedFloatEnv() {
        using namespace float_env;
        if (mxcsr_changed_) write_mxcsr(mxcsr_ | (read_mxcsr() & ~kMxcsrControl));
#if defined(_WIN32)
        if (x87_changed_) {
            if ((x87_ & kX87Masks) != kX87Masks) clear_x87_flags();
            write_x87(x87_);
        }
#endif
    }

    FixedFloatEnv(const FixedFloatEnv&) = delete;
    FixedFloatEnv& operator=(const FixedFloatEnv&) = delete;

  private:
    std::uint32_t mxcsr_;
    bool mxcsr_changed_;
#if defined(_WIN32)
    std::uint16_t x87_;
    bool x87_changed_;
#endif
};

#else

// Elsewhere only the rounding direction can be set portably. The pins take
// the value through memory, the one operand every target has.
class FixedFloatEnv {
  public:
    template <class... Floats>
    explicit FixedFloatEnv(Floats&... arguments) noexcept : round_(std::fegetround()) {
        if (round_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
        (pin(arguments), ...);
    }

    template <class Float>
    Float result(Float x) const noexcept {
        pin(x);
        return x;
    }
    ~FixedFloatEnv() {
        if (round_ != FE_TONEAREST) std::fesetround(round_);
    }
    FixedFloatEnv(const FixedFloatEnv&) = delete;
    FixedFloatEnv& operator=(const FixedFloatEnv&) = delete;

  private:
    template <class Float>
    static void pin(Float& x) {
        __asm__ volatile("" : "+m"(x) : : "memory");
    }

    int round_;
};

#endif

}  // namespace qor
