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
// returns. Most exports open with it; the projector's input and output
// exports (TAVO_INPUT, TAVO_INPUTS, TAVO_CHECK_INPUTS, TAVO_OUTPUT) take it
// only where they compute (an input is kept raw until it is normalised, an
// output already computed is copied as it is), and the exports that compute
// nothing (LIBMAIN, WEP, TAVO_SHAPE) hold it all the same. In the common
// case, where nothing differs, the cost is a read and a compare for each
// register.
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

// A control register the guard sets: the bits it sets (kControl), what it
// wants in them (kWanted), and the instructions that read and write it. Its
// other bits (MXCSR's exception flags) are left as they stand.
//
// MXCSR: bits 0-5 are the exception flags; the rest is control: DAZ (6),
// the exception masks (7-12), rounding (13-14) and FTZ (15). Wanted: every
// exception masked, round to nearest, no DAZ or FTZ.
struct Mxcsr {
    using Word = std::uint32_t;
    static constexpr Word kControl = 0xFFC0;
    static constexpr Word kWanted = 0x1F80;

    static Word read() {
        Word csr;
        __asm__ volatile("stmxcsr %0" : "=m"(csr));
        return csr;
    }
    static void write(Word csr) { __asm__ volatile("ldmxcsr %0" : : "m"(csr) : "memory"); }
    // Its flags stay as they stand, the caller's and those raised meanwhile,
    // as they would had nothing been changed.
    static void before_restore(Word) {}
};

#if defined(_WIN32)
// The x87 control word: exception masks (bits 0-5), precision (8-9) and
// rounding (10-11); the other bits are reserved. Wanted: every exception
// masked, 53-bit precision, round to nearest.
struct X87 {
    using Word = std::uint16_t;
    static constexpr Word kControl = 0x0F3F;
    static constexpr Word kWanted = 0x023F;
    static constexpr Word kMasks = 0x003F;

    static Word read() {
        Word cw;
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        return cw;
    }
    static void write(Word cw) { __asm__ volatile("fldcw %0" : : "m"(cw) : "memory"); }
    // Before a caller's word that unmasks exceptions comes back: flags that
    // the export raised would otherwise fault in the caller's next x87
    // instruction. fnclex clears every x87 flag, those the caller had raised
    // among them; under a word that masks them all, the flags stay.
    static void before_restore(Word caller) {
        if ((caller & kMasks) != kMasks) __asm__ volatile("fnclex" : : : "memory");
    }
};
#endif

// One register's control bits set to those wanted, where they differ, for
// as long as it lives; restore() gives the caller's back.
template <class Register>
class HeldControl {
  public:
    using Word = typename Register::Word;

    HeldControl() noexcept
        : saved_(Register::read()), changed_((saved_ & Register::kControl) != Register::kWanted) {
        if (changed_) {
            Register::write(static_cast<Word>((saved_ & ~Register::kControl) | Register::kWanted));
        }
    }

    // The caller's control bits come back; the others keep what they now
    // hold.
    void restore() const noexcept {
        if (!changed_) return;
        Register::before_restore(saved_);
        Register::write(static_cast<Word>(saved_ | (Register::read() & ~Register::kControl)));
    }

    // The caller's word, which the guard's asm statements order themselves
    // after.
    const Word& saved() const noexcept { return saved_; }

  private:
    Word saved_;
    bool changed_;
};

// x as an SSE register operand the compiler must take as changed, ordered
// with the other volatile asm statements of the guard; `after` is a value
// those statements leave (the saved control word), which makes the order a
// dependency as well.
template <class Float>
inline void pin(Float& x, const std::uint32_t& after) {
    __asm__ volatile("" : "+x"(x) : "m"(after));
}

}  // namespace float_env

class FixedFloatEnv {
  public:
    // Fixes the environment, then reads each argument through the guard.
    template <class... Floats>
    explicit FixedFloatEnv(Floats&... arguments) noexcept {
        (float_env::pin(arguments, mxcsr_.saved()), ...);
    }

    // A result computed under the fixed environment, pinned before it goes.
    template <class Float>
    Float result(Float x) const noexcept {
        float_env::pin(x, mxcsr_.saved());
        return x;
    }

    // The caller's control bits come back (see HeldControl::restore and each
    // register's before_restore for the flags).
    ~FixedFloatEnv() {
        mxcsr_.restore();
#if defined(_WIN32)
        x87_.restore();
#endif
    }

    FixedFloatEnv(const FixedFloatEnv&) = delete;
    FixedFloatEnv& operator=(const FixedFloatEnv&) = delete;

  private:
    float_env::HeldControl<float_env::Mxcsr> mxcsr_;
#if defined(_WIN32)
    float_env::HeldControl<float_env::X87> x87_;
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
