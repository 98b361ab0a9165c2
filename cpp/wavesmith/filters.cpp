/*
 * Distortion filters for sampled waveforms: an IIR stage, an FIR stage, and the module's numeric
 * constants. Each filter works on a copy of the waveform's values array and writes into that copy
 * through Buffer views, so the values passed in are only read. IIR_filtering and FIR_filtering
 * take a (times, values) pair. fix runs any number of IIR triples over one copy, then at most one
 * FIR description. Argument checks and errors all happen with the GIL held.
 */
#include <cstdio>
#include <nanobind/nanobind.h>

#include "docs/wavesmith.hpp"
#include "wavesmith/wavesmith.hpp"

namespace tarvix::wavesmith {

// ---------------------------------------------------------------------------
// Filters

nb::object cal_iir_coef(nb::handle input_list) {
    // The coefficients come back as a plain list of three Python floats, in the order c0, c1, c2.
    kernel::IirCoef c = iir_coef_of(input_list);
    nb::list r = py::new_list();
    r.append(nb::float_(c.c0));
    r.append(nb::float_(c.c1));
    r.append(nb::float_(c.c2));
    return r;
}

// Element 1 (the values) of a waveform pair, as a fresh array to filter in place.
nb::object values_copy(nb::handle values, bool &cx) {
    // cx reports whether the array holds complex samples, and that choice later picks the kernel's
    // element type.
    nb::object v = value_array(values, "waveform values", cx);
    return py::steal_or_raise(PyObject_CallMethod(v.ptr(), "copy", nullptr));
}

// Element 0 of a waveform is its times and element 1 its values; any sequence works, and an index
// past its end raises from PySequence_GetItem.
nb::object pair_item(nb::handle waveform, Py_ssize_t i) {
    return py::steal_or_raise(PySequence_GetItem(waveform.ptr(), i));
}

void run_iir(const kernel::Iir &f, nb::handle arr, bool cx) {
    Buffer b(arr, true);
    std::size_t n = len_of(b, cx ? sizeof(cplx) : sizeof(double));
    // Input and output are the same buffer, so the filter runs in place. The GIL is released only
    // after every Python call is done, so nothing after this line may touch Python objects.
    nb::gil_scoped_release nogil;
    if (cx)
        kernel::iir_run(f, b.data<cplx>(), b.data<cplx>(), n);
    else
        kernel::iir_run(f, b.data<double>(), b.data<double>(), n);
}

nb::object IIR_filtering(nb::handle b0, nb::handle b1, nb::handle a1, nb::handle waveform) {
    kernel::Iir f{real_of(b0, "b0"), real_of(b1, "b1"), real_of(a1, "a1")};
    bool cx;
    nb::object y = values_copy(pair_item(waveform, 1), cx);
    run_iir(f, y, cx);
    return y;
}

// Taps keep their order, and each one must convert to a real number.
std::vector<double> taps_of(nb::handle b) {
    nb::object seq = items_of(b, "the FIR taps must be a sequence of numbers");
    std::vector<double> t;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) t.push_back(real_of(PySequence_Fast_GET_ITEM(seq.ptr(), i), "an FIR tap"));
    return t;
}

nb::object fir_apply(const std::vector<double> &taps, nb::handle start_time, double adjust, nb::handle times,
                     nb::handle values) {
    bool cx;
    nb::object x = value_array(values, "waveform values", cx);
    nb::object y = py::steal_or_raise(PyObject_CallMethod(x.ptr(), "copy", nullptr));
    bool tcx;
    nb::object t = value_array(times, "waveform times", tcx);
    Buffer tb(t, false);
    std::size_t len = len_of(tb, tcx ? sizeof(cplx) : sizeof(double));
    // Empty times raise the same error as reading the last element of an empty array.
    if (len == 0) py::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    auto real_at = [&](std::size_t i) { return tcx ? tb.data<cplx>()[i].re : tb.data<double>()[i]; };
    // The span is divided by the count of times, not by the count minus one. For example, times 0,
    // 1, 2, 4 give period 4 and sampling 1.
    double period = real_at(len - 1) - real_at(0);
    double sampling = period / static_cast<double>(len);
    cplx st = cplx_of(start_time, "start_time");
    if (st.re < 0) py::raise(PyExc_ValueError, "FIR start_time must not be negative");
    if (sampling == 0) py::raise(PyExc_ZeroDivisionError, "FIR sampling period is 0 (fewer than two distinct times)");
    // start_time is scaled by 1e-6 and then truncated toward zero. With sampling 1, a start_time
    // of 2.5e6 gives 2.5, so the start index is 2.
    double si = std::trunc((st.re * 1e-6) / sampling);
    if (std::isnan(si)) py::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(si)) py::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (si < 0) py::raise(PyExc_ValueError, "FIR start index is negative (times run backwards)");
    // With no taps the copy comes back unfiltered, but only after the checks above, so bad times
    // or start_time still raise.
    if (taps.empty()) return y;
    if (si >= static_cast<double>(len)) {
        if (si != static_cast<double>(len - 1)) {
            // PyErr_Format has no %f: the index (a whole double, up to 309 digits) is written first.
            char index[320];
            std::snprintf(index, sizeof index, "%.0f", si);
            PyErr_Format(PyExc_IndexError, "index %s is out of bounds for axis 0 with size %zu", index, len);
            throw nb::python_error();
        }
    }
    auto start = static_cast<std::size_t>(si);
    if (start >= len) return y;
    Buffer xb(x, false), yb(y, true);
    // The values may be fewer than the times: the block then fails on the first
    // sample it would write past them, as indexing the values would.
    std::size_t item = cx ? sizeof(cplx) : sizeof(double);
    std::size_t vlen = std::min(len_of(xb, item), len_of(yb, item));
    // end is capped at len - 1. For example, len 4, start 2 and three taps give min(5, 3) = 3.
    std::size_t end = std::min(start + std::min(taps.size(), len), len - 1);
    // Continuing the example, if only 2 values exist then end 3 exceeds vlen 2, and the error
    // names index max(2, 2) = 2.
    if (end > start && end > vlen) {
        PyErr_Format(PyExc_IndexError, "index %zu is out of bounds for axis 0 with size %zu", std::max(start, vlen),
                     vlen);
        throw nb::python_error();
    }
    // The element type follows the values alone, even when the times were complex.
    if (cx)
        kernel::fir_block(taps.data(), taps.size(), adjust, xb.data<cplx>(), yb.data<cplx>(), len, start);
    else
        kernel::fir_block(taps.data(), taps.size(), adjust, xb.data<double>(), yb.data<double>(), len, start);
    return y;
}

nb::object FIR_filtering(nb::handle b, nb::handle start_time, nb::handle adjust, nb::handle waveform) {
    // Taps are read before adjust, and both are read before the waveform is indexed, which sets
    // which error surfaces first.
    std::vector<double> taps = taps_of(b);
    double adj = real_of(adjust, "adjust");
    return fir_apply(taps, start_time, adj, pair_item(waveform, 0), pair_item(waveform, 1));
}

nb::object fix(nb::handle X, nb::handle Y, nb::handle iir, nb::handle fir) {
    bool cx;
    // One copy of Y carries every IIR stage in turn.
    nb::object yp = values_copy(Y, cx);
    if (!iir.is_none()) {
        nb::object it = py::steal_or_raise(PyObject_GetIter(iir.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object F = nb::steal(item);
            auto c3 = py::unpack<3>(F, py::Read::as_sequence, "an IIR coefficient triple must be a sequence");
            kernel::IirCoef c{real_of(c3[0], "b0 - 1"), real_of(c3[1], "b1 + 1"), real_of(c3[2], "a1 - 1")};
            run_iir(kernel::Iir::from(c), yp, cx);
        }
        // PyIter_Next returns null both at the end and on error, so this check tells the two
        // apart.
        if (PyErr_Occurred()) py::raise_current();
    }
    if (!fir.is_none()) {
        // A FIR description is ordered (start_time, adjust, b), unlike FIR_filtering's arguments,
        // which are (b, start_time, adjust).
        auto [start_time, adjust, b] =
            py::unpack<3>(fir, py::Read::as_sequence, "an FIR description must be a sequence");
        double adj = real_of(adjust, "adjust");
        std::vector<double> taps = taps_of(b);
        // fir_apply filters its own copy of yp, so yp is rebound to the result.
        yp = fir_apply(taps, start_time, adj, X, yp);
    }
    return yp;
}

// The distortion filters.
void bind_filters(nb::module_ &m) {
    namespace doc = docs::wavesmith;
    m.def("cal_iir_coef", &cal_iir_coef, nb::arg("input_list").none(), nb::sig(doc::cal_iir_coef_sig),
          doc::cal_iir_coef);
    m.def("IIR_filtering", &IIR_filtering, nb::arg("b0").none(), nb::arg("b1").none(), nb::arg("a1").none(),
          nb::arg("waveform").none(), nb::sig(doc::IIR_filtering_sig), doc::IIR_filtering);
    m.def("FIR_filtering", &FIR_filtering, nb::arg("b").none(), nb::arg("start_time").none(), nb::arg("adjust").none(),
          nb::arg("waveform").none(), nb::sig(doc::FIR_filtering_sig), doc::FIR_filtering);
    m.def("fix", &fix, nb::arg("X").none(), nb::arg("Y").none(), nb::arg("iir").none(), nb::arg("fir").none(),
          nb::sig(doc::fix_sig), doc::fix);
}

// The module's numeric constants.
void bind_constants(nb::module_ &m) {
    // The constants are pi, pi / 4 and the square root of 2, as Python floats.
    m.attr("pi") = kernel::kPi;
    m.attr("pi4") = kernel::kPi / 4;
    m.attr("sq2") = std::sqrt(2.0);
}

}  // namespace tarvix::wavesmith
