/*
 * Turns a list of pulse descriptions and one line's information into three numpy arrays, X, W and
 * S, by filling a kernel::Line and letting the kernel sample it. prepare_line does all Python work
 * while holding the GIL. It reads N, srate, offset_global and st, then each pulse through read_pd,
 * then optional IIR filters from 'extra'. read_pd uses window_of for the sample window, then
 * builds either an edge step or an envelope operation. A running bias links consecutive edge
 * pulses. Sampling then runs with the GIL released, one line at a time in pdc2pulse or all
 * together in sample_lines.
 */
#include <nanobind/nanobind.h>

#include <complex>
#include <vector>

#include "docs/wavesmith.hpp"
#include "pyutil/buffers.hpp"
#include "pyutil/unpack.hpp"
#include "wavesmith/wavesmith.hpp"

namespace tarvix::wavesmith {

// ---------------------------------------------------------------------------
// The sampler

// rng's window from double values, clipped for use as indices: the first sample
// lands in [0, N + 5], the end in [-1, N] (a reversed or empty window stays so).
void window_of(double pos, double width, double plateau, double tx_st, double srate, std::int64_t N, std::int64_t &st,
               std::int64_t &ed) {
    // Start is trunc((pos - tx_st) * srate) - 5 and end is that index + trunc(dur * srate) + 5.
    // For example, pos=100, tx_st=0, srate=2, width=10 and plateau=5 give av=200 and bv=30, so
    // st=195 and ed=235 when N >= 235.
    double dur = width + plateau;
    double av = (pos - tx_st) * srate, bv = dur * srate;
    for (double v : {av, bv}) {
        // NaN and infinity raise the same exception types and messages that Python's int() gives
        // for a float, so window_of fails as rng would.
        if (std::isnan(v)) py::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(v)) py::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    // trunc rounds toward zero like int(). An av of -2.7 becomes -2, so st = max(-2 - 5, 0) = 0.
    double a = std::trunc(av), b = std::trunc(bv);
    // Below 2^62 the values ai, bi and ai + bi + 5 all fit in int64 without overflow.
    constexpr double lim = 4611686018427387904.0;  // 2^62
    if (std::fabs(a) < lim && std::fabs(b) < lim) {
        auto ai = static_cast<std::int64_t>(a), bi = static_cast<std::int64_t>(b);
        st = std::max<std::int64_t>(ai - 5, 0);
        ed = std::min<std::int64_t>(ai + bi + 5, N);
    } else {
        // exact integer arithmetic, as for any other Python int
        nb::object A = py::steal_or_raise(PyLong_FromDouble(a)), B = py::steal_or_raise(PyLong_FromDouble(b));
        nb::object five = nb::int_(5), zero = nb::int_(0), n = nb::int_(N);
        nb::object s = py::sub(A, five);
        if (py::compare(zero, s, Py_GT)) s = zero;
        nb::object e = py::add(py::add(A, B), five);
        if (py::compare(n, e, Py_LT)) e = n;
        // After the clamps s >= 0 and e <= N, so each value is cast only when it lies in [0, N].
        // Otherwise it is pinned to N + 5 or -1.
        st = py::compare(s, n, Py_GT) ? N + 5 : nb::cast<std::int64_t>(s);
        ed = py::compare(e, zero, Py_LT) ? -1 : nb::cast<std::int64_t>(e);
    }
    // Both paths end here, so st stays in [0, N + 5] and ed in [-1, N]. An empty window has ed <=
    // st, and callers test ed - st.
    st = std::min<std::int64_t>(st, N + 5);
    ed = std::max<std::int64_t>(ed, -1);
}

// A fresh float64 array holding X[st:ed] of the grid.
nb::object grid_slice(const kernel::Line &L, std::int64_t st, std::int64_t ed) {
    // Needs ed >= st. read_pd reaches call_shape only after checking ed - st >= 2.
    nb::object arr = new_array(ed - st, G.f64);
    Buffer b(arr, true);
    double *x = b.data<double>();
    for (std::int64_t k = st; k < ed; ++k) x[k - st] = L.tx_st + static_cast<double>(k) * L.step;
    return arr;
}

// Calls a shape function placed in the pulse description and keeps its envelope.
void call_shape(kernel::Line &L, kernel::PulseOp &op, nb::handle fn, nb::handle pd) {
    // The shape sees only its window's times, and gets a fresh empty dict as cp on each call.
    nb::object wX = grid_slice(L, op.st, op.ed);
    nb::object cp = py::steal_or_raise(PyDict_New());
    // pd itself is passed, so the callable may change it. read_pd therefore reads width, plateau
    // and pos again afterwards.
    nb::object res = py::steal_or_raise(PyObject_CallFunctionObjArgs(fn.ptr(), wX.ptr(), pd.ptr(), cp.ptr(), nullptr));
    nb::object arr = call1(G.np_asarray, res);
    std::size_t n = static_cast<std::size_t>(op.ed - op.st);
    if (ndim_of(arr) != 1 || static_cast<std::size_t>(PyObject_Length(arr.ptr())) != n) {
        if (PyErr_Occurred()) py::raise_current();
        nb::object shp = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_shape));
        std::string msg = "shape function returned an array of shape " + short_repr(shp) + " for a window of " +
                          std::to_string(n) + " samples";
        py::raise(PyExc_ValueError, msg);
    }
    // Only complex dtypes are accepted. A real result is rejected, not promoted.
    if (kind_of(arr) != 'c') {
        nb::object dt = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_dtype));
        py::raise(PyExc_TypeError, "shape function must return a complex array, got dtype " + short_repr(dt));
    }
    // The copy is contiguous complex128 so it can be read as n cplx values. env_off records where
    // this pulse's samples start in the shared L.env.
    nb::object c = call2(G.np_ascontiguousarray, arr, G.c128);
    Buffer b(c, false);
    op.env_off = L.env.size();
    L.env.insert(L.env.end(), b.data<cplx>(), b.data<cplx>() + n);
}

// Reads one pulse description into an operation; false when the pulse is skipped.
bool read_pd(kernel::Line &L, nb::handle pd, cplx &bias, kernel::PulseOp &op) {
    // rng: width, plateau, then pos
    double width = req_real(pd, G.k_width);
    // Reading width, then plateau, then pos decides which missing key is reported first.
    double plateau = req_real(pd, G.k_plateau);
    double pos = req_real(pd, G.k_pos);
    window_of(pos, width, plateau, L.tx_st, L.srate, L.N, op.st, op.ed);

    // An edge pulse is a step from the current bias to amp. With bias 0.1 and amp 0.5, A=0.4 and
    // B=0.1, and the next edge starts from 0.5. Edge pulses are kept even when their window is
    // empty.
    if (py::contains(pd, nb::handle(G.k_edge_shape))) {
        nb::object es = req(pd, G.k_edge_shape);
        const TableEntry &e = table_lookup(es);
        // amp is read before the edge check, so a missing amp is reported ahead of an
        // envelope-name mismatch.
        cplx target = req_cplx(pd, G.k_amp);
        if (!e.edge) {
            std::string msg = std::string("edge_shape '") + e.key + "' names an envelope, not an edge function";
            py::raise(PyExc_TypeError, msg);
        }
        op.step = true;
        // Start moves 5 samples later, capped at N.
        op.st = std::min<std::int64_t>(op.st + 5, L.N);
        op.A = kernel::csub(target, bias);
        op.B = bias;
        op.x0 = pos + width / 2;
        op.w = width;
        bias = target;
        return true;
    }

    // Envelope pulses with fewer than 2 samples in their window are dropped before 'shape' is
    // read, so their shape is never checked.
    if (op.ed - op.st < 2) return false;
    nb::object shape = req(pd, G.k_shape);
    // A string goes through the table, and 'sine_edge' is refused. read_shape reads the parameters
    // in that shape's own key order.
    if (PyUnicode_Check(shape.ptr())) {
        const TableEntry &e = table_lookup(shape);
        if (e.edge) py::raise(PyExc_TypeError, "shape 'sine_edge' is an edge function, not an envelope");
        op.shape = read_shape(e.kind, pd);
    } else if (PyCallable_Check(shape.ptr())) {
        // The callable's samples are computed here, under the GIL. A table shape keeps only its
        // parameters in op.shape.
        op.shape.kind = Shape::callable;
        call_shape(L, op, shape, pd);
    } else {
        py::raise(PyExc_TypeError,
                  "shape of pulse description " + short_repr(pd) + " is neither a key of shapeTable nor callable");
    }

    // drag_scale comes first (default 0), then the items of any drag_list, all appended to L.drag.
    // drag_off and drag_n locate this pulse's run.
    op.drag_off = L.drag.size();
    L.drag.push_back(opt_cplx(pd, G.k_drag_scale, {0.0, 0.0}));
    if (nb::object dl = opt(pd, G.k_drag_list); dl.is_valid()) {
        nb::object it = py::steal_or_raise(PyObject_GetIter(dl.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object d = nb::steal(item);
            L.drag.push_back(cplx_of(d, "a drag_list coefficient"));
        }
        if (PyErr_Occurred()) py::raise_current();
    }
    op.drag_n = L.drag.size() - op.drag_off;
    op.drag_t = opt_real(pd, G.k_drag_detuning, 0.0);
    if (op.shape.kind == Shape::callable) {
        // the centre is read after the shape ran, which may have changed the record
        width = req_real(pd, G.k_width);
        plateau = req_real(pd, G.k_plateau);
        pos = req_real(pd, G.k_pos);
    }
    // For example, pos=100, width=10 and plateau=4 give center 107.
    op.center = (width + plateau) / 2 + pos;
    cplx amp_scale = opt_cplx(pd, G.k_amp_scale, {1.0, 0.0});
    double ph = req_real(pd, G.k_phase);
    ph = ph + req_real(pd, G.k_phase1);
    // c0 = amp_scale * e^(i(phase + phase1)). The two phases are summed before the exponent is
    // taken.
    op.c0 = kernel::cmul(amp_scale, {std::cos(ph), std::sin(ph)});
    op.freq = req_real(pd, G.k_freq);
    return true;
}

// The note of an error met while reading pulse description `i` of pds.
void note_pd(nb::python_error &e, Py_ssize_t i, nb::handle pd) {
    // A dict, or a mapping that is not a sequence, gets its keys listed. Anything else is named by
    // its type.
    if (PyDict_Check(pd.ptr()) || (PyMapping_Check(pd.ptr()) && !PySequence_Check(pd.ptr())))
        py::add_note_fmt(e, "in pulse description %zd of pds, which has: %U", i, py::note_keys(pd).ptr());
    else
        py::add_note_fmt(e, "pulse description %zd of pds is a %s, not a mapping", i, Py_TYPE(pd.ptr())->tp_name);
}

// One line read and its arrays made (with the GIL), ready to be sampled
// without it.
struct PreparedLine {
    // X, W and S own the arrays that xp, wc and sc point into. The pointers stay valid as long as
    // the PreparedLine holds them.
    kernel::Line L;
    nb::object X, W, S;
    double *xp = nullptr;
    cplx *wc = nullptr, *sc = nullptr;

    // Because it runs no Python code, callers release the GIL around it.
    void sample() { kernel::sample_line(L, xp, wc, sc); }  // runs no Python code
    nb::object result() const { return nb::make_tuple(X, W, S); }
};

void prepare_line(PreparedLine &P, nb::handle pds, nb::handle li) {
    kernel::Line &L = P.L;
    nb::object Nobj = req(li, G.k_N);
    nb::object srate_obj = req(li, G.k_srate);
    nb::object gof_obj = req(li, G.k_offset_global);
    nb::object st_obj = opt(li, G.k_st);

    // PyNumber_Index accepts only integer-like values. A float's TypeError is reworded to name
    // 'N'.
    PyObject *Nidx = PyNumber_Index(Nobj.ptr());
    if (!Nidx) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "line information 'N' must be an integer, not %.200s",
                         Py_TYPE(Nobj.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object Nint = nb::steal(Nidx);
    int overflow = 0;
    // overflow > 0 (too big for long long) becomes MemoryError below, and overflow < 0 becomes the
    // non-negative ValueError.
    long long N = PyLong_AsLongLongAndOverflow(Nint.ptr(), &overflow);
    if (N == -1 && PyErr_Occurred()) py::raise_current();
    L.srate = real_of(srate_obj, "line information 'srate'");
    L.gof = cplx_of(gof_obj, "line information 'offset_global'");
    L.tx_st = st_obj.is_valid() ? real_of(st_obj, "line information 'st'") : 0.0;
    // The zero check comes after all three conversions, so a type error in srate, offset_global or
    // st is reported first. Problems with N's size or sign come last.
    if (L.srate == 0) py::raise(PyExc_ZeroDivisionError, "line information 'srate' is 0: division by zero");
    if (overflow > 0) py::raise(PyExc_MemoryError, "cannot allocate arrays of " + short_repr(Nint) + " samples");
    if (overflow < 0 || N < 0) {
        std::string msg = "Number of samples, " + short_repr(Nint) + ", must be non-negative.";
        py::raise(PyExc_ValueError, msg);
    }
    L.N = N;
    // For tx_st=0, N=1000 and srate=2, tx_ed=500 and step=0.5. N=0 gives step 0 and avoids
    // dividing by zero.
    double tx_ed = L.tx_st + static_cast<double>(N) / L.srate;
    L.step = N > 0 ? (tx_ed - L.tx_st) / static_cast<double>(N) : 0.0;

    // The check is for one double and two cplx per sample.
    require_memory(N, sizeof(double) + 2 * sizeof(cplx));  // X, W and S live together
    // the arrays' memory comes from the block cache (see kernel/blocks.hpp)
    double *xp;
    std::complex<double> *wp, *sp;
    P.X = py::cached_array<double>(static_cast<std::size_t>(N), &xp);
    P.W = py::cached_array<std::complex<double>>(static_cast<std::size_t>(N), &wp);
    P.S = py::cached_array<std::complex<double>>(static_cast<std::size_t>(N), &sp);
    // The kernel writes through cplx pointers into the complex128 arrays.
    cplx *wc = reinterpret_cast<cplx *>(wp), *sc = reinterpret_cast<cplx *>(sp);
    P.xp = xp;
    P.wc = wc;
    P.sc = sc;

    // bias starts at offset_global, and each edge pulse read below moves it to that pulse's amp.
    cplx bias = L.gof;
    // Envelopes of callable shapes are held until sampling; past this many
    // samples the pulses read so far are sampled at once.
    const std::size_t env_limit = std::max<std::size_t>(static_cast<std::size_t>(N), std::size_t{1} << 20);
    // One pulse description given where its list is expected would be walked
    // as its keys; a collection (line name -> list) likewise.
    if (PyDict_Check(pds.ptr()))
        py::raise(PyExc_TypeError,
                  "pds must be a list of pulse descriptions, not a dict: pass [pd] for one pulse description, "
                  "or pdc[line] for one line of a collection");
    nb::object it = py::steal_or_raise(PyObject_GetIter(pds.ptr()));
    Py_ssize_t index = 0;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object pd = nb::steal(item);
        kernel::PulseOp op;
        try {
            if (read_pd(L, pd, bias, op)) L.ops.push_back(op);
        } catch (nb::python_error &e) {
            // The note tells which pulse failed, and the original exception is rethrown.
            note_pd(e, index, pd);
            throw;
        }
        ++index;
        if (L.env.size() > env_limit) {
            // The GIL is released only around the flush. read_pd calls Python and runs under it.
            nb::gil_scoped_release nogil;
            kernel::flush_line(L, xp, wc, sc);
        }
    }
    if (PyErr_Occurred()) py::raise_current();

    // 'extra' is used only when it is a mapping, and any other value is ignored. Each of its
    // values is one filter description, turned into an Iir in the mapping's value order.
    if (nb::object extra = opt(li, G.k_extra); extra.is_valid() && is_mapping(extra)) {
        L.filter = true;
        nb::object vals = py::steal_or_raise(PyMapping_Values(extra.ptr()));
        nb::object vit = py::steal_or_raise(PyObject_GetIter(vals.ptr()));
        while (PyObject *item = PyIter_Next(vit.ptr())) {
            nb::object v = nb::steal(item);
            L.iirs.push_back(kernel::Iir::from(iir_coef_of(v)));
        }
        if (PyErr_Occurred()) py::raise_current();
    }
}

nb::object pdc2pulse(nb::handle pds, nb::handle li) {
    PreparedLine P;
    // Every Python error comes from this call. The sampling below cannot raise one.
    prepare_line(P, pds, li);
    {
        nb::gil_scoped_release nogil;
        P.sample();
    }
    return P.result();
}

// pdc2pulse(pds, li) for each (pds, li) pair of `lines`, as a list of the
// results in the same order. Every line is read first, then all are sampled
// in one stretch without the GIL: a thread sampling many short lines does not
// wait for the GIL between them.
nb::object sample_lines(nb::handle lines) {
    // A list or tuple is used as it is, and any other iterable is copied into a list.
    nb::object seq = py::steal_or_raise(PySequence_Fast(lines.ptr(), "lines must be a sequence of (pds, li) pairs"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // Every line is read before any sampling, so an error in line k leaves no line sampled.
    std::vector<PreparedLine> prepared(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [pds, li] = py::unpack<2>(PySequence_Fast_GET_ITEM(seq.ptr(), i), py::Read::as_tuple);
        prepare_line(prepared[static_cast<std::size_t>(i)], pds, li);
    }
    {
        nb::gil_scoped_release nogil;
        for (PreparedLine &P : prepared) P.sample();
    }
    nb::object out = py::steal_or_raise(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, prepared[static_cast<std::size_t>(i)].result().release().ptr());
    return out;
}

// ---------------------------------------------------------------------------
// rng and mpdc work on the caller's numbers with Python arithmetic.

nb::object py_int(nb::handle v) { return py::steal_or_raise(PyNumber_Long(v.ptr())); }

// The arithmetic matches window_of but uses the caller's number types. hi is clipped to N and lo
// to 0, with no N + 5 or -1 bounds.
nb::object rng(nb::handle pd, nb::handle st, nb::handle srate, nb::handle N) {
    // "width" is read before "plateau": the first missing one is named
    nb::object width = req(pd, G.k_width);
    nb::object dur = py::add(width, req(pd, G.k_plateau));
    // PyNumber_Long truncates floats toward zero and raises for NaN and infinity.
    nb::object a = py_int(py::mul(py::sub(req(pd, G.k_pos), st), srate));
    nb::object b = py_int(py::mul(dur, srate));
    nb::object five = nb::int_(5), zero = nb::int_(0);
    nb::object lo = py::sub(a, five);
    if (py::compare(zero, lo, Py_GT)) lo = zero;
    nb::object hi = py::add(py::add(a, b), five);
    // When clipped, N comes back as the very object that was passed.
    if (py::compare(N, hi, Py_LT)) hi = nb::borrow(N);
    return nb::make_tuple(lo, hi);
}

// Merges mappings key by key. mpdc({'a': [1]}, {'a': [2], 'b': [3]}) gives {'a': [1, 2], 'b':
// [3]}, with each list new.
nb::object mpdc(nb::args pdcs) {
    nb::dict r = py::new_dict();
    for (nb::handle pdc : pdcs) {
        nb::object items = py::steal_or_raise(PyMapping_Items(pdc.ptr()));
        nb::object iit = py::steal_or_raise(PyObject_GetIter(items.ptr()));
        while (PyObject *kv = PyIter_Next(iit.ptr())) {
            nb::object pair = nb::steal(kv);
            nb::object k = py::steal_or_raise(PySequence_GetItem(pair.ptr(), 0));
            nb::object v = py::steal_or_raise(PySequence_GetItem(pair.ptr(), 1));
            // The reference is borrowed. r keeps the list alive while items are appended.
            PyObject *lst = PyDict_GetItemWithError(r.ptr(), k.ptr());
            if (!lst) {
                if (PyErr_Occurred()) py::raise_current();
                nb::object nl = py::steal_or_raise(PyList_New(0));
                if (PyDict_SetItem(r.ptr(), k.ptr(), nl.ptr()) < 0) py::raise_current();
                lst = nl.ptr();
            }
            nb::object vit = py::steal_or_raise(PyObject_GetIter(v.ptr()));
            while (PyObject *e = PyIter_Next(vit.ptr())) {
                nb::object eo = nb::steal(e);
                if (PyList_Append(lst, e) < 0) py::raise_current();
            }
            if (PyErr_Occurred()) py::raise_current();
        }
        if (PyErr_Occurred()) py::raise_current();
    }
    return r;
}

// pdc2pulse and the helpers that work on pulse-description collections.
void bind_sampler(nb::module_ &m) {
    namespace doc = docs::wavesmith;
    // .none() lets None reach the function, which then fails with its own messages.
    m.def("pdc2pulse", &pdc2pulse, nb::arg("pds").none(), nb::arg("li").none(), nb::sig(doc::pdc2pulse_sig),
          doc::pdc2pulse);
    m.def("_sample_lines", &sample_lines, nb::arg("lines"),
          nb::sig("def _sample_lines(lines: collections.abc.Sequence[tuple[typing.Any, typing.Any]]) -> "
                  "list[tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]]"),
          "pdc2pulse(pds, li) for each (pds, li) pair, as a list in the same order; every line is read first, "
          "then all are sampled in one stretch without the GIL.");
    m.def(
        "_block_cache_info",
        [] {
            // Reports the cache's idle contents next to its fixed bounds.
            kernel::BlockCache &c = kernel::BlockCache::instance();
            nb::dict d;
            d["idle_bytes"] = c.idle_bytes();
            d["idle_blocks"] = c.idle_blocks();
            d["max_idle_bytes"] = kernel::BlockCache::kIdleBytes;
            d["max_idle_blocks"] = kernel::BlockCache::kIdleBlocks;
            d["min_block_bytes"] = kernel::BlockCache::kMinBytes;
            return d;
        },
        nb::sig("def _block_cache_info() -> dict[str, int]"),
        "What the sampler's block cache holds while idle, and its bounds (for tests and diagnostics).");
    m.def("rng", &rng, nb::arg("pd").none(), nb::arg("st").none(), nb::arg("srate").none(), nb::arg("N").none(),
          nb::sig(doc::rng_sig), doc::rng);
    m.def("mpdc", &mpdc, nb::sig(doc::mpdc_sig), doc::mpdc);
}

}  // namespace tarvix::wavesmith
