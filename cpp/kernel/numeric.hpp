// Scalar building blocks of the waveform kernel: a plain complex pair with the
// textbook product (what numpy computes, without the C99 infinity recovery of
// std::complex), and sine/cosine evaluations that agree with libm to a few
// units in the last place but inline into the sampling loops.
//
// Why the kernel writes `0.0 + x`, `a - 0.0 * b` and `cmul(z, {r, 0.0})` where
// algebra says `x`, `a` and `z * r`: every result must equal, bit for bit, what
// numpy computes from the same formulas, and numpy evaluates each of those
// terms. They are not no-ops in IEEE arithmetic: `0.0 + x` turns -0.0 into
// +0.0; `0.0 * b` is NaN when b is infinite or NaN, so `a - 0.0 * b` turns an
// infinite b into a NaN result; a complex product by a real number written as
// a complex number multiplies the zero imaginary part too, so an infinite or
// NaN factor spreads NaN into both parts. Removing such a term, or folding it
// into a constant, changes signed zeros and the NaN/infinity pattern of the
// waveforms (and the tests that compare against numpy notice). The build
// forbids fused multiply-adds for the same reason.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <limits>

namespace tarvix::kernel {

struct cplx {
    double re, im;
};

inline cplx cmul(cplx a, cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline cplx cadd(cplx a, cplx b) { return {a.re + b.re, a.im + b.im}; }
inline cplx csub(cplx a, cplx b) { return {a.re - b.re, a.im - b.im}; }

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

namespace detail {
// pi/2 in three pieces of at most 33 significant bits: n * piece is exact for |n| < 2^20.
inline constexpr double kPio2_1 = 1.57079632673412561417e+00;
inline constexpr double kPio2_2 = 6.07710050630396597660e-11;
inline constexpr double kPio2_3 = 2.02226624871116645580e-21;
inline constexpr double kInvPio2 = 6.36619772367581382433e-01;
inline constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer on addition
// Beyond this the reduction above loses accuracy; such phases go to libm.
inline constexpr double kFastLimit = 1.0e6;

// Minimax polynomials on [-pi/4, pi/4] (the classic fdlibm kernels).
[[gnu::always_inline]] inline double ksin(double x) {
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    double z = x * x;
    double v = z * x;
    double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
    return x + v * (S1 + z * r);
}
[[gnu::always_inline]] inline double kcos(double x) {
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03, C3 = 2.48015872894767294178e-05,
                     C4 = -2.75573143513906633035e-07, C5 = 2.08757232129817482790e-09,
                     C6 = -1.13596475577881948265e-11;
    double z = x * x;
    double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
    double hz = 0.5 * z;
    double w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + z * r);
}
// Reduce |x| < kFastLimit to r in [-pi/4, pi/4] and the quadrant n (mod 4).
[[gnu::always_inline]] inline double reduce(double x, unsigned &q) {
    double t = x * kInvPio2 + kShifter;
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    q = static_cast<unsigned>(bits) & 3u;
    double n = t - kShifter;
    return ((x - n * kPio2_1) - n * kPio2_2) - n * kPio2_3;
}
}  // namespace detail

namespace detail {
[[gnu::always_inline]] inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
[[gnu::always_inline]] inline double double_of(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
// sin and cos of |x| < kFastLimit, without a branch on the quadrant (the
// quadrant changes every few samples of a carrier and would defeat prediction).
[[gnu::always_inline]] inline void sincos_reduced(double x, double &s, double &c) {
    unsigned q;
    double r = reduce(x, q);
    std::uint64_t sb = bits_of(ksin(r)), cb = bits_of(kcos(r));
    std::uint64_t swap = 0 - static_cast<std::uint64_t>(q & 1u);
    std::uint64_t s2 = (sb & ~swap) | (cb & swap), c2 = (cb & ~swap) | (sb & swap);
    s2 ^= static_cast<std::uint64_t>((q >> 1) & 1u) << 63;
    c2 ^= static_cast<std::uint64_t>((q ^ (q >> 1)) & 1u) << 63;
    s = double_of(s2);
    c = double_of(c2);
}
}  // namespace detail

// The array passes below are compiled twice on x86-64: for the baseline
// instruction set and for AVX2 (four doubles per instruction), picked at run
// time. Both run the same IEEE operations in the same order (no fused
// multiply-add), so their results are identical bit for bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define TARVIX_AVX2_CLONE 1
inline bool cpu_has_avx2() {
    static const bool v = __builtin_cpu_supports("avx2");
    return v;
}
#define TARVIX_DISPATCH(name, ...)    \
    do {                              \
        if (cpu_has_avx2())           \
            name##_avx2(__VA_ARGS__); \
        else                          \
            name##_base(__VA_ARGS__); \
    } while (0)
#define TARVIX_CLONES(name, params, ...) \
    __attribute__((                      \
        target("avx2"))) inline void name##_avx2 params __VA_ARGS__ inline void name##_base params __VA_ARGS__
#else
#define TARVIX_DISPATCH(name, ...) name##_base(__VA_ARGS__)
#define TARVIX_CLONES(name, params, ...) inline void name##_base params __VA_ARGS__
#endif

namespace detail {
TARVIX_CLONES(sincos_array, (const double *__restrict x, std::size_t n, double *__restrict s, double *__restrict c), {
    for (std::size_t k = 0; k < n; ++k) sincos_reduced(x[k], s[k], c[k]);
})
TARVIX_CLONES(sin_array, (const double *x, std::size_t n, double *s), {
    for (std::size_t k = 0; k < n; ++k) {
        double sv, cv;
        sincos_reduced(x[k], sv, cv);
        s[k] = sv;
    }
})
}  // namespace detail

// sin and cos of every x[k] (each |x[k]| < kFastLimit).
inline void sincos_array(const double *__restrict x, std::size_t n, double *__restrict s, double *__restrict c) {
    TARVIX_DISPATCH(detail::sincos_array, x, n, s, c);
}

// sin(x[k]) into s[k] for every k (each |x[k]| < kFastLimit); s may be x.
inline void sin_array(const double *x, std::size_t n, double *s) { TARVIX_DISPATCH(detail::sin_array, x, n, s); }

// Whether every phase in x[0..n) is within the fast reduction's range (a NaN is not).
inline bool fast_range(const double *x, std::size_t n) {
    std::uint64_t bad = 0;  // counted, not short-circuited: the loop vectorises
    for (std::size_t k = 0; k < n; ++k) bad += !(std::fabs(x[k]) < detail::kFastLimit);
    return bad == 0;
}

// sin(x) and cos(x) together.
inline void sincos(double x, double &s, double &c) {
    if (!(std::fabs(x) < detail::kFastLimit)) {
        s = std::sin(x);
        c = std::cos(x);
        return;
    }
    detail::sincos_reduced(x, s, c);
}

inline double sin(double x) {
    if (!(std::fabs(x) < detail::kFastLimit)) return std::sin(x);
    unsigned q;
    double r = detail::reduce(x, q);
    double v = (q & 1u) ? detail::kcos(r) : detail::ksin(r);
    return (q & 2u) ? -v : v;
}

inline double cos(double x) {
    if (!(std::fabs(x) < detail::kFastLimit)) return std::cos(x);
    unsigned q;
    double r = detail::reduce(x, q);
    double v = (q & 1u) ? detail::ksin(r) : detail::kcos(r);
    return (q == 1u || q == 2u) ? -v : v;
}

}  // namespace tarvix::kernel
