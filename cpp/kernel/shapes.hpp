// Envelope and edge shapes, evaluated on an array of sample times.
//
// Every shape is written sample by sample with the same comparisons, on the
// same double values, as its array formula, so window boundaries and masks come
// out exactly. Entries that a mask switches off contribute an exact 0; they turn
// into not-a-number only where the formula itself is undefined (a NaN argument,
// or the degenerate normalisation of an edge whose two end values coincide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/numeric.hpp"

namespace tarvix::kernel {

// Width floor of the edge functions: a zero width becomes a sharp step.
inline double edge_width(double w_) { return w_ > 1e-10 ? w_ : 1e-10; }

// Whether every X[k], k < n, is finite (counted, not short-circuited: the loop vectorises).
inline bool all_finite(const double *X, std::size_t n) {
    std::uint64_t odd = 0;
    for (std::size_t k = 0; k < n; ++k) odd += !std::isfinite(X[k]);
    return odd == 0;
}

// Phase of a sine edge: pi * (x * (b - a) / w + (b + a - 1) / 2), in that grouping.
inline double seige(double x, double a, double b, double w) {
    double d = b - a;
    double t = (x * d) / w;
    double s = (b + a - 1) / 2;
    return kPi * (t + s);
}

// One rising sine edge: 0 before [x0 - w/2, x0 + w/2), the rescaled sine inside,
// 1 after. Evaluated at x (pass -X with x0 = -c for the mirrored, falling edge).
struct SineEdge {
    double x0 = 0, w = 1e-10, a = 0, b = 1, d = 1, s = 0, l = -1, rl = 2, zq = 0, lo = 0, hi = 0;

    SineEdge() = default;
    // `like`, when given, is an edge whose normalisation is taken over (instead
    // of two sines) if its width and parameters are the same, bit for bit.
    SineEdge(double x0_, double w_, double a_, double b_, const SineEdge *like = nullptr) {
        x0 = x0_;
        w = edge_width(w_);
        // the parameters in increasing order (lo = b_ if b_ < a_ else a_, ...)
        a = b_ < a_ ? b_ : a_;
        b = b_ > a_ ? b_ : a_;
        if (like && detail::bits_of(like->w) == detail::bits_of(w) && detail::bits_of(like->a) == detail::bits_of(a) &&
            detail::bits_of(like->b) == detail::bits_of(b)) {
            d = like->d;
            s = like->s;
            l = like->l;
            rl = like->rl;
        } else {
            d = b - a;
            s = (b + a - 1) / 2;
            double e0 = std::sin(seige(-w / 2, a, b, w));
            double e1 = std::sin(seige(w / 2, a, b, w));
            l = e1 < e0 ? e1 : e0;
            double r = e1 > e0 ? e1 : e0;
            rl = r - l;
        }
        // what a masked-off entry comes to: 0, or NaN for a degenerate edge or NaN parameters
        zq = (std::isnan(x0) || std::isnan(d) || std::isnan(w) || std::isnan(s)) ? kNaN : 0.0 / rl;
        lo = x0 - w / 2;
        hi = x0 + w / 2;
    }
    double phase(double x) const { return kPi * (((x - x0) * d) / w + s); }
    // All bits set when c holds: selects without a branch (the vectoriser keeps
    // comparisons of doubles that decide between two doubles as branches).
    static std::uint64_t mask(bool c) { return 0 - static_cast<std::uint64_t>(c); }
    bool inside(double x) const { return x >= lo && x < hi; }
    // The value off the edge: 0 * (...) / (r - l) plus the step, NaN only for a
    // NaN phase or a degenerate edge.
    double off(double x) const {
        double q = (std::isfinite(x) || !std::isnan(phase(x))) ? zq : kNaN;
        return (0.0 + q) + (x >= hi ? 1.0 : 0.0);
    }
    double on(double sine) const { return 0.0 + (sine - l) / rl; }
    double operator()(double x) const {
        if (x >= lo && x < hi) return on(kernel::sin(phase(x)));
        return off(x);
    }

    // The edge at sign * X[k] into v[k], k < n; tmp holds n doubles of scratch.
    // The sine is taken, in one vectorisable pass, only over the index range
    // that holds samples inside the edge (contiguous on a time grid). Every
    // pass is free of branches so that it runs on full vector registers.
    // finite tells whether every X[k] is finite (see all_finite).
    void values(const double *X, double sign, std::size_t n, double *v, double *tmp, bool finite) const {
        if (finite) {
            const double q = 0.0 + zq;  // off(x) of a finite x
            const std::uint64_t one = detail::bits_of(1.0);
            for (std::size_t k = 0; k < n; ++k) v[k] = q + detail::double_of(mask(sign * X[k] >= hi) & one);
        } else {
            for (std::size_t k = 0; k < n; ++k) v[k] = off(sign * X[k]);
        }
        std::size_t first = 0, last = n;
        while (first < n && !inside(sign * X[first])) ++first;
        if (first == n) return;
        while (!inside(sign * X[last - 1])) --last;
        for (std::size_t k = first; k < last; ++k) {
            double x = sign * X[k];
            tmp[k] = detail::double_of(mask((x >= lo) & (x < hi)) & detail::bits_of(phase(x)));  // phase or +0
        }
        if (fast_range(tmp + first, last - first)) {
            sin_array(tmp + first, last - first, tmp + first);
        } else {
            for (std::size_t k = first; k < last; ++k) tmp[k] = std::sin(tmp[k]);
        }
        for (std::size_t k = first; k < last; ++k) {
            double x = sign * X[k];
            std::uint64_t m = mask((x >= lo) & (x < hi));
            v[k] = detail::double_of((m & detail::bits_of(on(tmp[k]))) | (~m & detail::bits_of(v[k])));
        }
    }
};

// One full sine period over [x0 - w/2, x0 + w/2), 0 elsewhere.
struct SineEdge2Pi {
    double x0 = 0, w = 1e-10, lo = 0, hi = 0;
    SineEdge2Pi(double x0_, double w_) : x0(x0_), w(edge_width(w_)), lo(x0 - w / 2), hi(x0 + w / 2) {}
    double phase(double x) const { return (2.0 * kPi) * ((x - x0) / w); }
    double operator()(double x) const {
        if (x >= lo && x < hi) return 0.0 + kernel::sin(phase(x));
        return std::isnan(phase(x)) ? kNaN : 0.0;
    }
};

enum class Shape : std::uint8_t { square, cosine, sine, hcosine, hcosine_asys, sine2pi, tanh, hyper, callable };

// The pulse-description values one envelope reads.
struct ShapeParams {
    Shape kind = Shape::square;
    double pos = 0, width = 0, plateau = 0;
    cplx amp{0, 0};
    double a = 0, b = 1;    // edge parameters of the two-edge shapes
    double ls = 1, rs = 1;  // edge-width scales of hcosine_asys
    double eps = 0;         // tanh, hyper
};

inline bool two_edge(Shape s) {
    return s == Shape::cosine || s == Shape::sine || s == Shape::hcosine || s == Shape::hcosine_asys;
}

// Two-edge envelope: (amp * rise(X)) * fall(-X).
struct TwoEdge {
    cplx amp{kNaN, kNaN};
    SineEdge rise, fall;
    TwoEdge() { rise.w = fall.w = kNaN; }  // shares nothing
    // `like`: an earlier envelope whose edges may share their normalisation (see SineEdge).
    explicit TwoEdge(const ShapeParams &p, const TwoEdge *like = nullptr) : amp(p.amp) {
        double c = p.pos + p.width / 4;
        double sl = 1, sr = 1;
        if (p.kind == Shape::hcosine_asys) {
            sl = p.ls;
            sr = p.rs;
        }
        rise = SineEdge(c, (p.width / 2) * sl, p.a, p.b, like ? &like->fall : nullptr);
        fall = SineEdge(-((c + p.width / 2) + p.plateau), (p.width / 2) * sr, p.a, p.b, &rise);
    }
    cplx operator()(double x) const {
        double r = rise(x), f = fall(-x);
        return cmul(cmul(amp, {r, 0.0}), {f, 0.0});
    }
    // out[k] for k < n; tmp holds 3n doubles of scratch.
    void values(const double *X, std::size_t n, cplx *out, double *tmp) const {
        double *r = tmp, *f = tmp + n, *t = tmp + 2 * n;
        bool finite = all_finite(X, n);
        rise.values(X, 1.0, n, r, t, finite);
        fall.values(X, -1.0, n, f, t, finite);
        for (std::size_t k = 0; k < n; ++k) out[k] = cmul(cmul(amp, {r[k], 0.0}), {f[k], 0.0});
    }
    // The same values as real and imaginary parts apart.
    void values(const double *X, std::size_t n, double *re, double *im, double *tmp) const {
        double *r = tmp, *f = tmp + n, *t = tmp + 2 * n;
        bool finite = all_finite(X, n);
        rise.values(X, 1.0, n, r, t, finite);
        fall.values(X, -1.0, n, f, t, finite);
        for (std::size_t k = 0; k < n; ++k) {
            cplx v = cmul(cmul(amp, {r[k], 0.0}), {f[k], 0.0});
            re[k] = v.re;
            im[k] = v.im;
        }
    }
};

// amp * mask(pos <= X < pos + width + plateau)
inline void square_env(const ShapeParams &p, const double *X, std::size_t n, cplx *out) {
    double w = p.width + p.plateau;
    double lo = p.pos, hi = p.pos + w;
    for (std::size_t k = 0; k < n; ++k) out[k] = (X[k] >= lo && X[k] < hi) ? cmul(p.amp, {1.0, 0.0}) : cplx{0.0, 0.0};
}

inline void tanh_env(const ShapeParams &p, const double *X, std::size_t n, cplx *out) {
    const double w = p.width, tau = w / 2, e2 = 2 * p.eps;
    auto term = [&](bool on, double arg) -> cplx {
        if (on) return cmul(cmul(p.amp, {std::tanh(arg), 0.0}), {1.0, 0.0});
        return std::isnan(arg) ? cplx{kNaN, kNaN} : cplx{0.0, 0.0};
    };
    for (std::size_t k = 0; k < n; ++k) {
        double u = X[k] - p.pos;
        bool m1 = (u >= 1e-10) && (u - w / 2 < 1e-10);
        bool m2 = (u - w / 2 >= 1e-10) && (u - w <= 1e-10);
        cplx r = term(m1, (e2 * u) / tau);
        cplx f = term(m2, (e2 * (2 * tau - u)) / tau);
        out[k] = cadd(r, f);
    }
}

// Arch of cosh differences, normalised by its largest sample so that the peak is exactly amp.
inline void hyper_env(const ShapeParams &p, const double *X, std::size_t n, cplx *out) {
    const double w = p.width, tau = w, eps = p.eps, ch = std::cosh(eps / 2);
    double mx = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t k = 0; k < n; ++k) {
        double u = X[k] - p.pos;
        bool m1 = (u >= 1e-20) && (u - w / 2 <= 1e-20);
        bool m2 = (u - w / 2 >= 1e-20) && (u - w <= 1e-20);
        double arg = eps * (u / tau - 0.5);
        double y;
        if (m1 || m2) {
            double g = ch - std::cosh(arg);
            y = (m1 ? g : 0.0) + (m2 ? g : 0.0);
        } else {
            y = std::isnan(arg) || std::isnan(ch) ? kNaN : 0.0;
        }
        if (std::isnan(y))
            nan = true;
        else if (y > mx)
            mx = y;
        out[k] = {y, 0.0};
    }
    if (nan) mx = kNaN;
    for (std::size_t k = 0; k < n; ++k) out[k] = cmul(p.amp, {out[k].re / mx, out[k].im / mx});
}

// Doubles of scratch that envelope() needs for n samples.
inline std::size_t envelope_scratch(std::size_t n) { return 3 * n; }

// The envelope of a table shape on X[0..n); tmp holds envelope_scratch(n) doubles.
inline void envelope(const ShapeParams &p, const double *X, std::size_t n, cplx *out, double *tmp) {
    switch (p.kind) {
        case Shape::square:
            square_env(p, X, n, out);
            return;
        case Shape::cosine:
        case Shape::sine:
        case Shape::hcosine:
        case Shape::hcosine_asys: {
            TwoEdge e(p);
            e.values(X, n, out, tmp);
            return;
        }
        case Shape::sine2pi: {
            double W = p.width + p.plateau;
            SineEdge2Pi e(p.pos + W / 2, W);
            for (std::size_t k = 0; k < n; ++k) out[k] = cmul(p.amp, {e(X[k]), 0.0});
            return;
        }
        case Shape::tanh:
            tanh_env(p, X, n, out);
            return;
        case Shape::hyper:
            hyper_env(p, X, n, out);
            return;
        case Shape::callable:
            return;
    }
}
template <class Vec>
inline void envelope(const ShapeParams &p, const double *X, std::size_t n, cplx *out, Vec &tmp) {
    if (tmp.size() < envelope_scratch(n)) tmp.resize(envelope_scratch(n));
    envelope(p, X, n, out, tmp.data());
}

// Numerical derivative with unit spacing (one-sided at both ends), for n >= 2.
template <class T>
inline void grad(const T *sh, std::size_t n, T *g);

template <>
inline void grad<double>(const double *sh, std::size_t n, double *g) {
    g[0] = sh[1] - sh[0];
    for (std::size_t i = 1; i + 1 < n; ++i) g[i] = (sh[i + 1] - sh[i - 1]) / 2;
    g[n - 1] = sh[n - 1] - sh[n - 2];
}
template <>
inline void grad<cplx>(const cplx *sh, std::size_t n, cplx *g) {
    g[0] = csub(sh[1], sh[0]);
    for (std::size_t i = 1; i + 1 < n; ++i)
        g[i] = {(sh[i + 1].re - sh[i - 1].re) / 2, (sh[i + 1].im - sh[i - 1].im) / 2};
    g[n - 1] = csub(sh[n - 1], sh[n - 2]);
}

}  // namespace tarvix::kernel
