// Sampling one line: the time grid, the modulated waveform W and the baseband
// envelope S from a list of already-read pulse and bias-step descriptions.
//
// Work per pulse is proportional to its window. A pulse's envelope goes into a
// scratch buffer of the window's length (DRAG needs the neighbours of every
// sample), then one pass applies phase, detuning and carrier and adds into W
// and S. Bias steps are laid down lazily: a step's edge is written only where a
// later pulse needs the level, or up to where the next step overwrites it, so
// every sample is written by at most one step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/blocks.hpp"
#include "kernel/filters.hpp"
#include "kernel/numeric.hpp"
#include "kernel/shapes.hpp"

namespace tarvix::kernel {

// Carrier constants for phase offset ph and imbalance imb.
struct Carrier {
    double A, B, p2;
    Carrier(double pi4, double sq2, double ph, double imb)
        : A(sq2 * std::cos(pi4 + imb)), B(sq2 * std::sin(pi4 + imb)), p2(kPi / 2 + ph) {}
    // A cos(theta) - (i B) cos(theta + p2)
    cplx at(double theta) const {
        double c2 = kernel::cos(theta + p2);
        double ac = A * kernel::cos(theta);
        return {ac - 0.0 * c2, 0.0 - B * c2};
    }
};

// The sampler's carrier (ph = imb = 0) over an array of phases theta, as real
// and imaginary parts. With r = theta + pi/2 rounded to a double,
// cos(r) = -sin(theta + e), where e = r - theta - pi/2 is below one unit in the
// last place of theta, so cos(r) = -(sin(theta) + e cos(theta)) to within
// 1e-16 of the direct value: one sine/cosine pair per sample instead of two
// cosines.
inline void carrier0_array(double A, double B, const double *theta, std::size_t n, double *re, double *im,
                           double *tmp) {
    constexpr double p2 = kPi / 2;
    constexpr double p2_lo = 6.123233995736766e-17;  // pi/2 - p2
    if (fast_range(theta, n)) {
        double *s = tmp;
        sincos_array(theta, n, s, re);
        for (std::size_t k = 0; k < n; ++k) {
            double t = theta[k], c = re[k];
            double r = t + p2;
            double e = ((r - t) - p2) - p2_lo;
            double c2 = -(s[k] + e * c);
            re[k] = A * c - 0.0 * c2;
            im[k] = 0.0 - B * c2;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            double c2 = std::cos(theta[k] + p2);
            re[k] = A * std::cos(theta[k]) - 0.0 * c2;
            im[k] = 0.0 - B * c2;
        }
    }
}

// (cos phi, sin phi) over an array of phases.
inline void rotation_array(const double *phi, std::size_t n, double *re, double *im) {
    if (fast_range(phi, n)) {
        sincos_array(phi, n, im, re);
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            re[k] = std::cos(phi[k]);
            im[k] = std::sin(phi[k]);
        }
    }
}

struct PulseOp {
    bool step = false;
    std::int64_t st = 0, ed = 0;  // window [st, ed); a step writes [st, N)
    // pulse
    ShapeParams shape;
    std::size_t env_off = 0;               // into Line::env when shape.kind == callable
    std::size_t drag_off = 0, drag_n = 0;  // into Line::drag
    double drag_t = 0, center = 0;
    cplx c0{1, 0};  // amp_scale * exp(i (phase + phase1))
    double freq = 0;
    // bias step: edge = A * e(X) + B
    cplx A{0, 0}, B{0, 0};
    double x0 = 0, w = 0;
};

struct Line {
    std::int64_t N = 0;
    double tx_st = 0, step = 0, srate = 1;
    cplx gof{0, 0};
    bool filter = false;  // the filter pass runs (possibly with no filters)
    std::vector<Iir> iirs;
    // Through the block cache: a long list of operations or envelopes takes
    // blocks that the allocator would hand back to the system at every call.
    std::vector<PulseOp, BlockAllocator<PulseOp>> ops;
    std::vector<cplx, BlockAllocator<cplx>> drag;  // DRAG coefficients of all pulses, each pulse's in order
    std::vector<cplx, BlockAllocator<cplx>> env;   // envelopes returned by callable shapes
    bool sampled = false;                          // X is filled and W, S hold the operations of an earlier flush
    // The I/Q split of the carrier, the module's `pi4` and `sq2`: the carrier's
    // amplitudes are A = sq2 * cos(pi4 + imb) and B = sq2 * sin(pi4 + imb).
    // Without imbalance these are 1.0000000000000002 and 1.0, not 1 and 1, and
    // the waveforms must carry that rounding exactly: keep the formula, do not
    // fold it into 1.
    double pi4 = kPi / 4, sq2 = 1.4142135623730951;
};

inline void fill_grid(double tx_st, double step, double *X, std::int64_t N) {
    for (std::int64_t k = 0; k < N; ++k) X[k] = tx_st + static_cast<double>(k) * step;
}

namespace detail {

struct PendingStep {
    const PulseOp *op = nullptr;
    std::int64_t done = 0;  // samples [op->st, done) are written
};

inline void write_step(const PulseOp &op, const double *X, cplx *W, cplx *S, std::int64_t from, std::int64_t to) {
    SineEdge e(op.x0, op.w, 0, 1);
    for (std::int64_t k = from; k < to; ++k) {
        cplx v = cadd(cmul(op.A, {e(X[k]), 0.0}), op.B);
        W[k] = v;
        S[k] = v;
    }
}

inline void advance(PendingStep &p, const double *X, cplx *W, cplx *S, std::int64_t to) {
    if (p.op && to > p.done) {
        write_step(*p.op, X, W, S, p.done, to);
        p.done = to;
    }
}

inline void add_pulse(const Line &L, const PulseOp &op, const double *X, cplx *W, cplx *S, Scratch<cplx> &scratch,
                      Scratch<double> &work) {
    const std::size_t n = static_cast<std::size_t>(op.ed - op.st);
    const double *x = X + op.st;
    cplx *sh;
    if (op.shape.kind == Shape::callable) {
        sh = const_cast<cplx *>(L.env.data()) + op.env_off;  // owned by this call, used once
    } else {
        sh = scratch.get(n);
        envelope(op.shape, x, n, sh, work.get(envelope_scratch(n)));
    }
    for (std::size_t j = 0; j < op.drag_n; ++j) {
        cplx d = L.drag[op.drag_off + j];
        if (d.re == 0 && d.im == 0) continue;  // adds exact zeros
        drag_term(sh, n, L.srate, d);
    }
    const double A = L.sq2 * std::cos(L.pi4 + 0.0), B = L.sq2 * std::sin(L.pi4 + 0.0);
    const double wf = (2 * kPi) * op.freq;
    const double wd = (2 * kPi) * op.drag_t;
    double *th = work.get(6 * n), *crr = th + n, *cri = crr + n, *tmp = cri + n, *dr = tmp + n, *di = dr + n;
    for (std::size_t k = 0; k < n; ++k) th[k] = wf * x[k];
    carrier0_array(A, B, th, n, crr, cri, tmp);
    cplx *w = W + op.st, *s = S + op.st;
    if (op.drag_t == 0) {
        for (std::size_t k = 0; k < n; ++k) {
            cplx v = cmul(op.c0, sh[k]);
            w[k] = cadd(w[k], cmul(v, {crr[k], cri[k]}));
            s[k] = cadd(s[k], v);
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) th[k] = wd * (x[k] - op.center);
        rotation_array(th, n, dr, di);
        for (std::size_t k = 0; k < n; ++k) {
            cplx v = cmul(cmul(op.c0, sh[k]), {dr[k], di[k]});
            w[k] = cadd(w[k], cmul(v, {crr[k], cri[k]}));
            s[k] = cadd(s[k], v);
        }
    }
}

}  // namespace detail

namespace detail {
[[gnu::always_inline]] inline void sample_line_body(Line &L, double *X, cplx *W, cplx *S, bool last) {
    const std::int64_t N = L.N;
    if (!L.sampled) {
        fill_grid(L.tx_st, L.step, X, N);
        cplx g0 = cadd(L.gof, {0.0, 0.0});
        std::int64_t first_step = N;
        for (const PulseOp &op : L.ops)
            if (op.step) first_step = std::min(first_step, op.st);
        // Every sample from the earliest step on is rewritten by a step before any
        // pulse listed after that step adds to it; what lies there before is never read
        // into the result.
        for (std::int64_t k = 0; k < first_step; ++k) W[k] = S[k] = g0;
    }

    Scratch<cplx> scratch;
    Scratch<double> work;
    detail::PendingStep pend;
    for (const PulseOp &op : L.ops) {
        if (op.step) {
            detail::advance(pend, X, W, S, op.st);
            pend.op = &op;
            pend.done = op.st;
            continue;
        }
        detail::advance(pend, X, W, S, op.ed);
        detail::add_pulse(L, op, X, W, S, scratch, work);
    }
    detail::advance(pend, X, W, S, N);
    L.sampled = true;

    if (last && L.filter) {
        // filters act on W without the constant level, which is added back afterwards
        for (std::int64_t k = 0; k < N; ++k) W[k] = csub(W[k], L.gof);
        for (const Iir &f : L.iirs) iir_run(f, W, W, static_cast<std::size_t>(N));
        for (std::int64_t k = 0; k < N; ++k) W[k] = cadd(W[k], L.gof);
    }
}

// The whole per-line loop, with everything it calls inlined, once per
// instruction set (see numeric.hpp).
TARVIX_CLONES(sample_line, [[gnu::flatten]] (Line &L, double *X, cplx *W, cplx *S, bool last),
              { sample_line_body(L, X, W, S, last); })
}  // namespace detail

// Fill X, W and S (each of L.N entries) from the line description.
inline void sample_line(Line &L, double *X, cplx *W, cplx *S) {
    TARVIX_DISPATCH(detail::sample_line, L, X, W, S, true);
}

// Sample the operations read so far into X, W and S and drop them, so that
// the envelopes held for them do not pile up; later operations, and the
// final sample_line, go on on top of the result. Filters wait for sample_line.
inline void flush_line(Line &L, double *X, cplx *W, cplx *S) {
    TARVIX_DISPATCH(detail::sample_line, L, X, W, S, false);
    L.ops.clear();
    L.drag.clear();
    L.env.clear();
}

}  // namespace tarvix::kernel
