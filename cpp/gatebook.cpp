// tarvix.gatebook: the catalogue of gate pulse wills.
//
// Every will is a C++ subclass of the Intentor bound by tarvix.intentor (imported
// before any class here is bound). A will only writes top-level keys of the fresh
// pulse description `w` that get_pd hands it, reading the line's calibration
// parameters `cp`; values that go back into `w` are computed with Python's number
// protocol, so integers stay integers.
#include <nanobind/nanobind.h>

#include "docs/gatebook.hpp"
#include "intentor/intentor.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/signature.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

constexpr double k_pi = 3.141592653589793;

// Keys, fixed values and phases, created once at module load and never freed.
struct consts_t {
    // calibration keys
    PyObject *pi, *pi2, *pi12, *pi23, *phase_offs, *fp, *M01, *f0g1, *offamp, *offplateau, *vz_left, *vz_right;
    // pulse-description keys
    PyObject *vz, *phase, *amp, *width, *plateau, *freq;
    // values
    PyObject *zero, *two;
    PyObject *ph_pi2, *ph_pi, *ph_3pi2, *ph_pi4, *ph_5pi4;
};
const consts_t *K = nullptr;

PyObject *new_float(double v) {
    PyObject *o = PyFloat_FromDouble(v);
    if (!o) py::raise_current();
    return o;
}

// The names and constants the wills use (kept for the process's life).
void init_names() {
    using py::intern;
    auto *c = new consts_t;
    c->pi = intern("pi");
    c->pi2 = intern("pi2");
    c->pi12 = intern("pi12");
    c->pi23 = intern("pi23");
    c->phase_offs = intern("phase_offs");
    c->fp = intern("fp");
    c->M01 = intern("M01");
    c->f0g1 = intern("f0g1");
    c->offamp = intern("offamp");
    c->offplateau = intern("offplateau");
    c->vz_left = intern("vz_left");
    c->vz_right = intern("vz_right");
    c->vz = intern("vz");
    c->phase = intern("phase");
    c->amp = intern("amp");
    c->width = intern("width");
    c->plateau = intern("plateau");
    c->freq = intern("freq");
    c->zero = PyLong_FromLong(0);
    c->two = PyLong_FromLong(2);
    if (!c->zero || !c->two) py::raise_current();
    // rotation axes, in double arithmetic and in this order of operations
    c->ph_pi2 = new_float(k_pi / 2);
    c->ph_pi = new_float(k_pi);
    c->ph_3pi2 = new_float(3 * k_pi / 2);
    c->ph_pi4 = new_float(k_pi / 4);
    c->ph_5pi4 = new_float(5 * k_pi / 4);
    K = c;
}

using h = nb::handle;

// ---- calibration steps ----------------------------------------------------

// Lookups that say, when the key is missing, what was there (as an exception
// note; the KeyError itself is unchanged).

// cp[key]: "calibration has: ..."
nb::object cal(h cp, PyObject *key) {
    try {
        return py::getitem(cp, key);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyError)) py::add_note_fmt(e, "calibration has: %U", py::note_keys(cp).ptr());
        throw;
    }
}

// m[key] of the calibration entry cp[entry]: "calibration 'pi' has: ..."
nb::object cal_entry(h m, PyObject *entry, PyObject *key) {
    try {
        return py::getitem(m, key);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyError)) py::add_note_fmt(e, "calibration '%U' has: %U", entry, py::note_keys(m).ptr());
        throw;
    }
}

// w[key] after w was updated with the calibration entry cp[entry].
nb::object made(h w, PyObject *entry, PyObject *key) {
    try {
        return py::getitem(w, key);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyError))
            py::add_note_fmt(e, "neither the template nor calibration '%U' has '%U'", entry, key);
        throw;
    }
}

// Update w with the calibration mapping cp[key], then w["vz"] += its "phase_offs".
// "vz" is read after the update, so a "vz" in the mapping replaces the template's.
void gate_step(h w, h cp, PyObject *key) {
    nb::object m = cal(cp, key);
    intent::update(w, m);
    nb::object vz = made(w, key, K->vz);
    nb::object offs = cal_entry(m, key, K->phase_offs);
    py::setitem(w, K->vz, py::add(vz, offs));
}

void pi_gate(h w, h cp) { gate_step(w, cp, K->pi); }
void pi2gate(h w, h cp) { gate_step(w, cp, K->pi2); }
void pi12_gate(h w, h cp) { gate_step(w, cp, K->pi12); }
void pi23_gate(h w, h cp) { gate_step(w, cp, K->pi23); }

// ---- wills ------------------------------------------------------------------

void set(h w, PyObject *key, h value) { py::setitem(w, key, value); }

void will_I(h w, h) {
    set(w, K->amp, K->zero);
    set(w, K->width, K->zero);
    set(w, K->plateau, K->zero);
}

// A rotation: its calibration step, then the rotation axis "phase".
template <void (*Step)(h, h), PyObject *consts_t::*Phase>
void rotation(h w, h cp) {
    Step(w, cp);
    set(w, K->phase, K->*Phase);
}

constexpr auto will_X = rotation<pi_gate, &consts_t::zero>;
constexpr auto will_Y = rotation<pi_gate, &consts_t::ph_pi2>;
constexpr auto will_mX = rotation<pi_gate, &consts_t::ph_pi>;
constexpr auto will_mY = rotation<pi_gate, &consts_t::ph_3pi2>;
constexpr auto will_W = rotation<pi_gate, &consts_t::ph_pi4>;
constexpr auto will_mW = rotation<pi_gate, &consts_t::ph_5pi4>;
constexpr auto will_X2 = rotation<pi2gate, &consts_t::zero>;
constexpr auto will_Y2 = rotation<pi2gate, &consts_t::ph_pi2>;
constexpr auto will_mX2 = rotation<pi2gate, &consts_t::ph_pi>;
constexpr auto will_mY2 = rotation<pi2gate, &consts_t::ph_3pi2>;
constexpr auto will_W2 = rotation<pi2gate, &consts_t::ph_pi4>;
constexpr auto will_mW2 = rotation<pi2gate, &consts_t::ph_5pi4>;

void will_F(h w, h cp) {
    intent::update(w, cal(cp, K->fp));
    set(w, K->freq, K->zero);
}

void will_VZ_left(h w, h cp) {
    set(w, K->amp, K->zero);
    set(w, K->vz, cal(cp, K->vz_left));
}

void will_VZ_right(h w, h cp) {
    set(w, K->amp, K->zero);
    set(w, K->vz, cal(cp, K->vz_right));
}

void will_Vz(h w, h cp) {
    set(w, K->width, K->zero);
    set(w, K->plateau, K->zero);
    set(w, K->amp, K->zero);
    set(w, K->vz, cal(cp, K->vz));
}

void will_X12(h w, h cp) { pi12_gate(w, cp); }
void will_X23(h w, h cp) { pi23_gate(w, cp); }

void will_X232(h w, h cp) {
    pi23_gate(w, cp);
    set(w, K->amp, py::truediv(made(w, K->pi23, K->amp), K->two));
}

void will_Xf0g1(h w, h cp) { intent::update(w, cal(cp, K->f0g1)); }

void will_Coup_off(h w, h cp) {
    set(w, K->amp, cal(cp, K->offamp));
    set(w, K->freq, K->zero);
    set(w, K->width, K->zero);
    set(w, K->plateau, cal(cp, K->offplateau));
}

void will_M(h w, h cp) { intent::update(w, cal(cp, K->M01)); }

// ---- binding ---------------------------------------------------------------

// One empty C++ type per will function: nanobind registers each bound class by its C++ type.
template <void (*F)(h, h)>
struct Will : Intentor {};

// The class `name`: an Intentor whose `will` runs F.
template <void (*F)(h, h)>
void bind_will(nb::module_ &m, const char *name, const char *doc, const char *will_doc) {
    auto cls = nb::class_<Will<F>, Intentor>(m, name, doc);
    def_intentor_init(cls);
    static PyMethodDef def = {"will", (PyCFunction)(void (*)(void))intent::will_method<F>,
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    def.ml_doc = will_doc;
    py::add_method(cls, &def);
    cls.attr("__mnr_type__") = name;
}

// A calibration step as a module function `name(w, cp)`.
template <void (*F)(h, h), const char *Name>
void bind_step(nb::module_ &m, const char *doc) {
    static PyMethodDef def = {Name, (PyCFunction)(void (*)(void))intent::will_method<F, Name>,
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    def.ml_doc = doc;
    nb::object f = py::steal_or_raise(PyCFunction_NewEx(&def, m.ptr(), nb::getattr(m, "__name__").ptr()));
    m.attr(Name) = f;
}

constexpr char pi_gate_name[] = "pi_gate", pi2gate_name[] = "pi2gate", pi12_gate_name[] = "pi12_gate",
               pi23_gate_name[] = "pi23_gate";

namespace doc = docs::gatebook;

// The base class must be registered before any subclass is bound.
void import_siblings() { nb::module_::import_("tarvix.intentor"); }

// pi_gate and pi2gate, the calibration steps of the qubit rotations.
void bind_rotation_steps(nb::module_ &m) {
    bind_step<pi_gate, pi_gate_name>(m, doc::pi_gate);
    bind_step<pi2gate, pi2gate_name>(m, doc::pi2gate);
}

// The wills of the 0-1 transition: rotations, idle, flux pulse and virtual Z.
void bind_qubit_wills(nb::module_ &m) {
    bind_will<will_I>(m, "I_p", doc::I_p, doc::I_p_will);
    bind_will<will_X>(m, "X_p", doc::X_p, doc::X_p_will);
    bind_will<will_Y>(m, "Y_p", doc::Y_p, doc::Y_p_will);
    bind_will<will_mX>(m, "mX_p", doc::mX_p, doc::mX_p_will);
    bind_will<will_mY>(m, "mY_p", doc::mY_p, doc::mY_p_will);
    bind_will<will_X2>(m, "X2_p", doc::X2_p, doc::X2_p_will);
    bind_will<will_Y2>(m, "Y2_p", doc::Y2_p, doc::Y2_p_will);
    bind_will<will_mX2>(m, "mX2_p", doc::mX2_p, doc::mX2_p_will);
    bind_will<will_mY2>(m, "mY2_p", doc::mY2_p, doc::mY2_p_will);
    bind_will<will_F>(m, "F_p", doc::F_p, doc::F_p_will);
    bind_will<will_W>(m, "W_p", doc::W_p, doc::W_p_will);
    bind_will<will_mW>(m, "mW_p", doc::mW_p, doc::mW_p_will);
    bind_will<will_W2>(m, "W2_p", doc::W2_p, doc::W2_p_will);
    bind_will<will_mW2>(m, "mW2_p", doc::mW2_p, doc::mW2_p_will);
    bind_will<will_VZ_left>(m, "VZ_left_p", doc::VZ_left_p, doc::VZ_left_p_will);
    bind_will<will_VZ_right>(m, "VZ_right_p", doc::VZ_right_p, doc::VZ_right_p_will);
    bind_will<will_Vz>(m, "Vz_p", doc::Vz_p, doc::Vz_p_will);
}

// pi12_gate and pi23_gate, the calibration steps of the higher transitions.
void bind_transition_steps(nb::module_ &m) {
    bind_step<pi12_gate, pi12_gate_name>(m, doc::pi12_gate);
    bind_step<pi23_gate, pi23_gate_name>(m, doc::pi23_gate);
}

// The wills of the higher transitions, the coupler and the measurement.
void bind_transition_wills(nb::module_ &m) {
    bind_will<will_X12>(m, "X12_p", doc::X12_p, doc::X12_p_will);
    bind_will<will_X23>(m, "X23_p", doc::X23_p, doc::X23_p_will);
    bind_will<will_X232>(m, "X232_p", doc::X232_p, doc::X232_p_will);
    bind_will<will_Xf0g1>(m, "Xf0g1_p", doc::Xf0g1_p, doc::Xf0g1_p_will);
    bind_will<will_Coup_off>(m, "Coup_off_p", doc::Coup_off_p, doc::Coup_off_p_will);
    bind_will<will_M>(m, "M_p", doc::M_p, doc::M_p_will);
}

}  // namespace

NB_MODULE(gatebook, m) {
    m.doc() = docs::gatebook::module;
    py::expose_signatures();
    import_siblings();
    init_names();

    m.attr("pi") = nb::float_(k_pi);
    m.attr("pi2") = nb::float_(k_pi / 2);

    // In this order: the module's attributes keep the catalogue's order.
    bind_rotation_steps(m);
    bind_qubit_wills(m);
    bind_transition_steps(m);
    bind_transition_wills(m);
}
