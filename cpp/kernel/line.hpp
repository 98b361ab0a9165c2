// Sampling one line: the time grid, the modulated waveform W and the baseband
// envelope S from a list of already-read pulse and bias-step descriptions.
//
// Work per pulse is proportional to its window. A pulse's envelope goes into a
// scratch buffer of the window's length (DRAG needs the neighbours of every
// sample), then one pass applies phase, detuning and carrier and adds into W
// and S (or writes the level plus the pulse where nothing was written yet).
// Bias steps are laid down lazily: a step's edge is written only where a later
// pulse needs the level, or up to where the next step overwrites it, so every
// sample is written by at most one step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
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
namespace detail {
// The carrier's pass for phases within the fast reduction: one sine/cosine pair
// per sample, combined as it is made.
TARVIX_CLONES(carrier0_fast,
              (double A, double B, const double *__restrict theta, std::size_t n, double *__restrict re,
               double *__restrict im),
              {
                  constexpr double p2 = kPi / 2;
                  constexpr double p2_lo = 6.123233995736766e-17;  // pi/2 - p2
                  for (std::size_t k = 0; k < n; ++k) {
                      double t = theta[k], sv, c;
                      sincos_reduced(t, sv, c);
                      double r = t + p2;
                      double e = ((r - t) - p2) - p2_lo;
                      double c2 = -(sv + e * c);
                      re[k] = A * c - 0.0 * c2;
                      im[k] = 0.0 - B * c2;
                  }
              })
}  // namespace detail
inline void carrier0_fast(double A, double B, const double *theta, std::size_t n, double *re, double *im) {
    TARVIX_DISPATCH(detail::carrier0_fast, A, B, theta, n, re, im);
}

// in_range tells whether fast_range(theta, n) holds.
inline void carrier0_array(double A, double B, const double *theta, std::size_t n, double *re, double *im,
                           bool in_range) {
    if (in_range) {
        carrier0_fast(A, B, theta, n, re, im);
        return;
    }
    constexpr double p2 = kPi / 2;
    for (std::size_t k = 0; k < n; ++k) {
        double c2 = std::cos(theta[k] + p2);
        re[k] = A * std::cos(theta[k]) - 0.0 * c2;
        im[k] = 0.0 - B * c2;
    }
}

// (cos phi, sin phi) over an array of phases.
inline void rotation_array(const double *phi, std::size_t n, double *re, double *im, bool in_range) {
    if (in_range) {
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

// Whether both parts of z are +0.0 (all bits clear).
inline bool bits_zero(cplx z) {
    std::uint64_t a, b;
    std::memcpy(&a, &z.re, sizeof a);
    std::memcpy(&b, &z.im, sizeof b);
    return (a | b) == 0;
}

// X[k] = tx_st + k * step for from <= k < to.
inline void fill_grid(double tx_st, double step, double *X, std::int64_t from, std::int64_t to) {
    if (to <= INT32_MAX) {
        // the same values; a 32-bit index converts to double in vector registers
        for (std::int32_t k = static_cast<std::int32_t>(from); k < static_cast<std::int32_t>(to); ++k)
            X[k] = tx_st + static_cast<double>(k) * step;
        return;
    }
    for (std::int64_t k = from; k < to; ++k) X[k] = tx_st + static_cast<double>(k) * step;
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

// sh + ((i * grad(sh)) * srate) * d for the envelope sh = (r, i) of n >= 2
// samples, into (nr, ni): the derivative is of sh before this term.
inline void drag_term_split(const double *r, const double *i, double *nr, double *ni, std::size_t n, double srate,
                            cplx d) {
    auto term = [&](std::size_t k, double gre, double gim) {
        cplx ig = cmul({0.0, 1.0}, {gre, gim});
        cplx t = cmul({ig.re * srate, ig.im * srate}, d);
        cplx v = cadd({r[k], i[k]}, t);
        nr[k] = v.re;
        ni[k] = v.im;
    };
    term(0, r[1] - r[0], i[1] - i[0]);
    for (std::size_t k = 1; k + 1 < n; ++k) term(k, (r[k + 1] - r[k - 1]) / 2, (i[k + 1] - i[k - 1]) / 2);
    term(n - 1, r[n - 1] - r[n - 2], i[n - 1] - i[n - 2]);
}

// Doubles of working space that add_pulse needs for a window of n samples.
inline std::size_t pulse_scratch(std::size_t n) { return 9 * n; }

// The envelope, its DRAG terms, phase, detuning and carrier of one pulse, added
// into W and S over its window. The envelope is kept as separate real and
// imaginary parts (every value is computed exactly as in complex form), which
// lets the element-wise passes run on full vector registers. A and B are the
// carrier constants; work holds pulse_scratch(n) doubles.
inline void add_pulse(const Line &L, const PulseOp &op, double A, double B, const double *X, cplx *W, cplx *S,
                      double *work, TwoEdge &last_edges, std::int64_t fresh_st, std::int64_t fresh_ed, cplx g0) {
    const std::size_t n = static_cast<std::size_t>(op.ed - op.st);
    const double *x = X + op.st;
    double *shr = work, *shi = work + n, *nr = work + 2 * n, *ni = work + 3 * n, *rest = work + 4 * n;
    if (op.shape.kind == Shape::callable) {
        const cplx *env = L.env.data() + op.env_off;
        for (std::size_t k = 0; k < n; ++k) {
            shr[k] = env[k].re;
            shi[k] = env[k].im;
        }
    } else if (two_edge(op.shape.kind)) {
        last_edges = TwoEdge(op.shape, &last_edges);  // pulses in a row often share their edges' form
        last_edges.values(x, n, shr, shi, rest);
    } else {
        cplx *env = reinterpret_cast<cplx *>(rest + envelope_scratch(n));
        envelope(op.shape, x, n, env, rest);
        for (std::size_t k = 0; k < n; ++k) {
            shr[k] = env[k].re;
            shi[k] = env[k].im;
        }
    }
    for (std::size_t j = 0; j < op.drag_n; ++j) {
        cplx d = L.drag[op.drag_off + j];
        if (d.re == 0 && d.im == 0) continue;  // adds exact zeros
        drag_term_split(shr, shi, nr, ni, n, L.srate, d);
        std::swap(shr, nr);
        std::swap(shi, ni);
    }
    const double wf = (2 * kPi) * op.freq;
    const double wd = (2 * kPi) * op.drag_t;
    double *th = rest, *crr = th + n, *cri = crr + n, *dr = cri + n, *di = dr + n;
    std::uint64_t bad = 0;  // phases beyond the fast reduction (see fast_range), counted as they are made
    for (std::size_t k = 0; k < n; ++k) {
        th[k] = wf * x[k];
        bad += !(std::fabs(th[k]) < detail::kFastLimit);
    }
    carrier0_array(A, B, th, n, crr, cri, bad == 0);
    // v = c0 * sh, times the detuning rotation when there is one, into (nr, ni)
    const cplx c0 = op.c0;
    if (op.drag_t == 0) {
        for (std::size_t k = 0; k < n; ++k) {
            cplx v = cmul(c0, {shr[k], shi[k]});
            nr[k] = v.re;
            ni[k] = v.im;
        }
    } else {
        bad = 0;
        for (std::size_t k = 0; k < n; ++k) {
            th[k] = wd * (x[k] - op.center);
            bad += !(std::fabs(th[k]) < detail::kFastLimit);
        }
        rotation_array(th, n, dr, di, bad == 0);
        for (std::size_t k = 0; k < n; ++k) {
            cplx v = cmul(cmul(c0, {shr[k], shi[k]}), {dr[k], di[k]});
            nr[k] = v.re;
            ni[k] = v.im;
        }
    }
    // samples in [fresh_st, fresh_ed) hold nothing yet: the level g0 plus the
    // pulse is written there, the same sums as adding to g0 laid down first
    cplx *w = W + op.st, *s = S + op.st;
    const std::int64_t fa = std::min(fresh_st - op.st, op.ed - op.st);  // fresh_st >= op.st
    const std::size_t a = static_cast<std::size_t>(fa),
                      b = static_cast<std::size_t>(std::clamp(fresh_ed - op.st, fa, op.ed - op.st));
    auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            cplx v{nr[k], ni[k]};
            w[k] = cadd(w[k], cmul(v, {crr[k], cri[k]}));
            s[k] = cadd(s[k], v);
        }
    };
    add(0, a);
    for (std::size_t k = a; k < b; ++k) {
        cplx v{nr[k], ni[k]};
        w[k] = cadd(g0, cmul(v, {crr[k], cri[k]}));
        s[k] = cadd(g0, v);
    }
    add(b, n);
}

}  // namespace detail

namespace detail {
[[gnu::always_inline]] inline void sample_line_body(Line &L, double *X, cplx *W, cplx *S, bool last) {
    const std::int64_t N = L.N;
    // The grid and the constant level are laid down as the operations reach
    // them (they come mostly in time order), so that a pulse works on samples
    // that were just written and are still in the cache, instead of a second
    // pass over the whole line; the part of a pulse's window that nothing wrote
    // before gets the level and the pulse in one store. `filled`: X, and W and
    // S below first_step, are written on [0, filled).
    std::int64_t filled = N, first_step = N;
    const cplx g0 = cadd(L.gof, {0.0, 0.0});
    if (!L.sampled) {
        filled = 0;
        for (const PulseOp &op : L.ops)
            if (op.step) first_step = std::min(first_step, op.st);
        // Every sample from the earliest step on is rewritten by a step before any
        // pulse listed after that step adds to it; what lies there before is never read
        // into the result.
    }
    // W = S = g0 on [from, to) below first_step; a level of +0.0 goes down as
    // zero bytes (the C library's fill writes whole cache lines without reading them)
    const bool zero_level = bits_zero(g0);
    auto lay_level = [&](std::int64_t from, std::int64_t to) {
        to = std::min(to, first_step);
        if (to <= from) return;
        if (zero_level) {
            std::memset(W + from, 0, static_cast<std::size_t>(to - from) * sizeof(cplx));
            std::memset(S + from, 0, static_cast<std::size_t>(to - from) * sizeof(cplx));
        } else {
            for (std::int64_t k = from; k < to; ++k) W[k] = S[k] = g0;
        }
    };
    // X and the level up to `to`; the level stops at `level_to` (a pulse writes its window itself)
    auto fill_to = [&](std::int64_t to, std::int64_t level_to) {
        if (to <= filled) return;
        fill_grid(L.tx_st, L.step, X, filled, to);
        lay_level(filled, std::min(to, level_to));
        filled = to;
    };

    Scratch<double> work;
    TwoEdge last_edges;
    const double A = L.sq2 * std::cos(L.pi4 + 0.0), B = L.sq2 * std::sin(L.pi4 + 0.0);  // carrier constants
    detail::PendingStep pend;
    for (const PulseOp &op : L.ops) {
        if (op.step) {
            fill_to(op.st, op.st);
            detail::advance(pend, X, W, S, op.st);
            pend.op = &op;
            pend.done = op.st;
            continue;
        }
        // the part of the window not written before is the pulse's to write
        const std::int64_t fresh_st = std::max(filled, op.st), fresh_ed = std::min(op.ed, first_step);
        fill_to(op.ed, op.st);
        detail::advance(pend, X, W, S, op.ed);
        detail::add_pulse(L, op, A, B, X, W, S, work.get(pulse_scratch(static_cast<std::size_t>(op.ed - op.st))),
                          last_edges, fresh_st, fresh_ed, g0);
    }
    fill_to(N, N);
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
