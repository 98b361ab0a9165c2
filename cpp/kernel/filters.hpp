// Distortion pre-compensation filters: the first-order recursive filter (bilinear
// inverse of a line with step response A + B exp(-t/tau)) and the block FIR
// correction. Both work on real or complex samples with real coefficients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/numeric.hpp"

namespace tarvix::kernel {

// The triple [b0 - 1, b1 + 1, a1 - 1] of one filter description (A, B, tau, Ts).
// Returns false when the normalisation lambda is zero.
struct IirCoef {
    double c0, c1, c2;
};
inline bool iir_coef(double A, double B, double tau, double Ts, IirCoef &out) {
    double lambda = (2 * A) * tau + (2 * B) * tau + A * Ts;
    if (lambda == 0) return false;
    out.c0 = ((2 * tau) + Ts) / lambda - 1;
    out.c1 = ((-2 * tau) + Ts) / lambda + 1;
    out.c2 = ((2 * A) * tau + (2 * B) * tau - A * Ts) / lambda - 1;
    return true;
}

// Filter coefficients (b0, b1, a1) back from a triple.
struct Iir {
    double b0, b1, a1;
    static Iir from(const IirCoef &c) { return {c.c0 + 1, c.c1 + -1, c.c2 + 1}; }
};

inline double scale(double a, double x) { return a * x; }
inline cplx scale(double a, cplx x) { return {a * x.re, a * x.im}; }
inline double plus(double a, double b) { return a + b; }
inline cplx plus(cplx a, cplx b) { return cadd(a, b); }
inline double minus(double a, double b) { return a - b; }
inline cplx minus(cplx a, cplx b) { return csub(a, b); }

// y[n] = b0 x[n] + s; s = b1 x[n] - (-a1) y[n], from rest. In place is fine.
template <class T>
inline void iir_run(const Iir &f, const T *x, T *y, std::size_t n) {
    T s{};
    const double na1 = -f.a1;
    for (std::size_t k = 0; k < n; ++k) {
        T xk = x[k];
        T yk = plus(scale(f.b0, xk), s);
        s = minus(scale(f.b1, xk), scale(na1, yk));
        y[k] = yk;
    }
}

// The block [start, start + ntaps) of y recomputed as a causal convolution of x
// (only samples from start on) with the taps scaled by adjust; stops before the
// last sample. The caller has checked 0 <= start < len or ntaps == 0.
template <class T>
inline void fir_block(const double *taps, std::size_t ntaps, double adjust, const T *x, T *y, std::size_t len,
                      std::size_t start) {
    for (std::size_t j = 0; j < ntaps; ++j) {
        std::size_t n = start + j;
        if (n == len - 1) break;
        T acc{};
        for (std::size_t k = 0; k <= j; ++k) acc = plus(acc, scale(adjust * taps[k], x[n - k]));
        y[n] = acc;
    }
}

}  // namespace tarvix::kernel
