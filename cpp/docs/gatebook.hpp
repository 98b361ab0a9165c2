// Docstrings of tarvix.gatebook: the classes, their wills' text signatures and the calibration steps.
#pragma once

namespace tarvix::docs::gatebook {

// Module docstring of tarvix.gatebook. It names the four shared calibration steps, and those names
// match the constants pi_gate, pi2gate, pi12_gate and pi23_gate at the end of this namespace, so
// renaming a step means changing both places.
inline constexpr const char *module = R"doc(Catalogue of gate pulse wills.

Each class is an ``Intentor`` subclass whose ``will`` turns a line's template and calibration
parameters into the pulse description of one gate pulse; the calibration steps ``pi_gate``,
``pi2gate``, ``pi12_gate`` and ``pi23_gate`` are shared by the rotations. Put instances in the
tracks of a ``tarvix.rule.RULE``, or call ``get_pd`` directly.
)doc";

// Class docstring of I_p. It has no "vz" note because its will leaves "vz" and "phase" as the
// template has them. In the example, the template's width 40 comes out as 0, so the pulse takes no
// time unless a construction or call keyword sets "width" or "plateau" again after will.
inline constexpr const char *I_p = R"doc(Idle: a pulse of zero amplitude and, unless a keyword sets one, zero length.

``will(w, cp)``: Sets "amp", "width" and "plateau" to 0; "phase" and "vz" stay.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Examples
--------
>>> from tarvix.gatebook import I_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = I_p().get_pd(pdt, {})
>>> pd["amp"], pd["width"], pd["plateau"]
(0, 0, 0)
)doc";
// Docstring of I_p.will with a text signature. The first line "will($self, w, cp)", then "--" and
// a blank line, is the CPython convention from which inspect.signature reads the signature;
// "$self" marks the bound parameter, which is dropped. Every *_will constant below starts with the
// same prefix, and the text after it repeats the "will(w, cp)" line of the matching class
// docstring, so the two must change together.
inline constexpr const char *I_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(Sets "amp", "width" and "plateau" to 0; "phase" and "vz" stay.)doc";

// Class docstring of X_p. In the example, pi_gate copies cp["pi"] into the template copy, so "amp"
// becomes 0.6 and "vz" becomes the template's 0 plus "phase_offs" 0.01, giving 0.01. The
// template's phase 0.5 is then overwritten by 0. The "pi2" entry is passed but never read.
inline constexpr const char *X_p = R"doc(Pi rotation about X.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = 0.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import X_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = X_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 0, 0.01)
)doc";
// Same text as the "will(w, cp)" line of X_p's class docstring. The phase is set after pi_gate, so
// a "phase" in cp["pi"] never reaches the result.
inline constexpr const char *X_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = 0.)doc";

// Class docstring of Y_p. It differs from X_p only in the final phase; 1.5707963267948966 is
// Python's float repr of pi/2. The amplitude and the "vz" shift come from cp["pi"] exactly as for
// X_p.
inline constexpr const char *Y_p = R"doc(Pi rotation about Y.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = pi/2.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import Y_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = Y_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 1.5707963267948966, 0.01)
)doc";
// Same prefix convention as the other *_will constants. Only the phase constant named here tells
// this will apart from X_p's.
inline constexpr const char *Y_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = pi/2.)doc";

// Class docstring of mX_p. The axis sign lives only in the phase: pi, printed as
// 3.141592653589793. The amplitude 0.6 and "vz" 0.01 come from cp["pi"] as for X_p.
inline constexpr const char *mX_p = R"doc(Pi rotation about -X.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = pi.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mX_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mX_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 3.141592653589793, 0.01)
)doc";
// Keep in step with the class docstring of mX_p above.
inline constexpr const char *mX_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = pi.)doc";

// Class docstring of mY_p. The phase 3*pi/2 is printed as 4.71238898038469 in the example. It is
// the X_p calibration rotated by three quarter turns of phase.
inline constexpr const char *mY_p = R"doc(Pi rotation about -Y.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = 3*pi/2.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mY_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mY_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 4.71238898038469, 0.01)
)doc";
// Keep in step with the class docstring of mY_p above.
inline constexpr const char *mY_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = 3*pi/2.)doc";

// Class docstring of X2_p, the pi/2 counterpart of X_p. The example passes both "pi" and "pi2",
// but the result shows that only cp["pi2"] is read: amp 0.3 and vz 0 + 0.005 = 0.005.
inline constexpr const char *X2_p = R"doc(Pi/2 rotation about X.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = 0.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import X2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = X2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 0, 0.005)
)doc";
// Same text as the "will(w, cp)" line of X2_p; the phase is again set after the calibration step.
inline constexpr const char *X2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = 0.)doc";

// Class docstring of Y2_p. It uses the pi/2 calibration with phase pi/2 (1.5707963267948966); amp
// 0.3 and vz 0.005 come from cp["pi2"].
inline constexpr const char *Y2_p = R"doc(Pi/2 rotation about Y.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = pi/2.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import Y2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = Y2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 1.5707963267948966, 0.005)
)doc";
// Keep in step with the class docstring of Y2_p above.
inline constexpr const char *Y2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = pi/2.)doc";

// Class docstring of mX2_p. The phase is pi (3.141592653589793); the amplitude and "vz" come from
// cp["pi2"] as for X2_p.
inline constexpr const char *mX2_p = R"doc(Pi/2 rotation about -X.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = pi.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mX2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mX2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 3.141592653589793, 0.005)
)doc";
// Keep in step with the class docstring of mX2_p above.
inline constexpr const char *mX2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = pi.)doc";

// Class docstring of mY2_p. The phase is 3*pi/2 (4.71238898038469 in the example), with cp["pi2"]
// giving amp 0.3 and vz 0.005.
inline constexpr const char *mY2_p = R"doc(Pi/2 rotation about -Y.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = 3*pi/2.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mY2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mY2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 4.71238898038469, 0.005)
)doc";
// Keep in step with the class docstring of mY2_p above.
inline constexpr const char *mY2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = 3*pi/2.)doc";

// Class docstring of F_p. In the example, cp["fp"] sets amp -0.2 and plateau 50 and also carries
// "freq" 5e9. The will zeroes "freq" after the update, so no calibration entry can give this pulse
// a carrier; only a construction or call keyword "freq" could, because get_pd applies those after
// will. There is no "vz" step, so "vz" stays as the template has it.
inline constexpr const char *F_p = R"doc(A pulse without carrier, calibrated by ``cp["fp"]`` (e.g. a flux pulse).

``will(w, cp)``: Updates ``w`` with ``cp["fp"]``, then "freq" = 0.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Examples
--------
>>> from tarvix.gatebook import F_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = F_p().get_pd(pdt, {"fp": {"amp": -0.2, "plateau": 50, "freq": 5e9}})
>>> pd["amp"], pd["plateau"], pd["freq"]
(-0.2, 50, 0)
)doc";
// The order matters: the update comes first, so the final "freq" = 0 overrides whatever cp["fp"]
// holds.
inline constexpr const char *F_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(Updates ``w`` with ``cp["fp"]``, then "freq" = 0.)doc";

// Class docstring of W_p. Phase pi/4 (0.7853981633974483) lies halfway between X_p's 0 and Y_p's
// pi/2; the calibration is the same cp["pi"] entry, so amp 0.6 and vz 0.01 as for X_p.
inline constexpr const char *W_p = R"doc(Pi rotation about W, halfway between X and Y.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = pi/4.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import W_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = W_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 0.7853981633974483, 0.01)
)doc";
// Keep in step with the class docstring of W_p above.
inline constexpr const char *W_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = pi/4.)doc";

// Class docstring of mW_p. 5*pi/4 is pi/4 plus pi, the axis opposite W, printed as
// 3.9269908169872414. Amp and "vz" come from cp["pi"].
inline constexpr const char *mW_p = R"doc(Pi rotation about -W.

``will(w, cp)``: ``pi_gate(w, cp)``, then "phase" = 5*pi/4.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mW_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mW_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.6, 3.9269908169872414, 0.01)
)doc";
// Keep in step with the class docstring of mW_p above.
inline constexpr const char *mW_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi_gate(w, cp)``, then "phase" = 5*pi/4.)doc";

// Class docstring of W2_p. It pairs phase pi/4 with the pi/2 calibration, so the example reads
// only cp["pi2"]: amp 0.3, vz 0.005.
inline constexpr const char *W2_p = R"doc(Pi/2 rotation about W.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = pi/4.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import W2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = W2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 0.7853981633974483, 0.005)
)doc";
// Keep in step with the class docstring of W2_p above.
inline constexpr const char *W2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = pi/4.)doc";

// Class docstring of mW2_p. Phase 5*pi/4 (3.9269908169872414) with cp["pi2"], giving amp 0.3 and
// vz 0.005.
inline constexpr const char *mW2_p = R"doc(Pi/2 rotation about -W.

``will(w, cp)``: ``pi2gate(w, cp)``, then "phase" = 5*pi/4.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import mW2_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = mW2_p().get_pd(pdt, {"pi": {"amp": 0.6, "phase_offs": 0.01}, "pi2": {"amp": 0.3, "phase_offs": 0.005}})
>>> pd["amp"], pd["phase"], pd["vz"]
(0.3, 3.9269908169872414, 0.005)
)doc";
// Keep in step with the class docstring of mW2_p above.
inline constexpr const char *mW2_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi2gate(w, cp)``, then "phase" = 5*pi/4.)doc";

// Class docstring of VZ_left_p. Unlike Vz_p it keeps "width" and "plateau", so the example's width
// 40 survives and the pulse still fills the template's slot in its track while playing amplitude
// 0. "vz" is set to cp["vz_left"] (0.25), replacing the template's value rather than adding to it
// as the pi steps do.
inline constexpr const char *VZ_left_p = R"doc(Virtual Z by ``cp["vz_left"]``; plays nothing for the template's length.

``will(w, cp)``: "amp" = 0, then "vz" = ``cp["vz_left"]``; "width" and "plateau" stay as the template has them.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import VZ_left_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = VZ_left_p().get_pd(pdt, {"vz_left": 0.25})
>>> pd["amp"], pd["width"], pd["vz"]
(0, 40, 0.25)
)doc";
// Same text as the "will(w, cp)" line of VZ_left_p. A cp without "vz_left" makes will fail, and
// get_pd passes that error on.
inline constexpr const char *VZ_left_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc("amp" = 0, then "vz" = ``cp["vz_left"]``; "width" and "plateau" stay as the template has them.)doc";

// Class docstring of VZ_right_p, the mirror of VZ_left_p reading cp["vz_right"]. The example's
// -0.25 shows a negative angle passing through unchanged, with width 40 kept.
inline constexpr const char *VZ_right_p =
    R"doc(Virtual Z by ``cp["vz_right"]``; plays nothing for the template's length.

``will(w, cp)``: "amp" = 0, then "vz" = ``cp["vz_right"]``; "width" and "plateau" stay as the template has them.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import VZ_right_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = VZ_right_p().get_pd(pdt, {"vz_right": -0.25})
>>> pd["amp"], pd["width"], pd["vz"]
(0, 40, -0.25)
)doc";
// Keep in step with the class docstring of VZ_right_p above.
inline constexpr const char *VZ_right_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc("amp" = 0, then "vz" = ``cp["vz_right"]``; "width" and "plateau" stay as the template has them.)doc";

// Class docstring of Vz_p. "width", "plateau" and "amp" all become 0, so the pulse takes no time:
// the template's width 40 becomes 0 and "vz" 0.3 comes from cp["vz"]. Because get_pd applies call
// keywords last, a "vz" keyword given to a gate replaces the calibrated angle.
inline constexpr const char *Vz_p = R"doc(Virtual Z: a zero-length pulse that only carries the phase ``cp["vz"]``.

``will(w, cp)``: "width", "plateau", "amp" = 0, then "vz" = ``cp["vz"]``. A call keyword "vz" (for example the targeted keyword ``vz=...`` of a gate) replaces the calibrated angle.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import Vz_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = Vz_p().get_pd(pdt, {"vz": 0.3})
>>> pd["amp"], pd["width"], pd["plateau"], pd["vz"]
(0, 0, 0, 0.3)
)doc";
// Same text as the "will(w, cp)" line of Vz_p.
inline constexpr const char *Vz_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc("width", "plateau", "amp" = 0, then "vz" = ``cp["vz"]``. A call keyword "vz" (for example the targeted keyword ``vz=...`` of a gate) replaces the calibrated angle.)doc";

// Class docstring of X12_p. Its will is only the calibration step and sets no phase, so the
// template's "phase" (0.5 in the example) stays unless cp["pi12"] carries one. "freq" comes from
// cp["pi12"] (-200e6, printed as a float), and vz is 0 + 0.02.
inline constexpr const char *X12_p = R"doc(Pi pulse on the 1-2 transition.

``will(w, cp)``: ``pi12_gate(w, cp)``.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import X12_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = X12_p().get_pd(pdt, {"pi12": {"amp": 0.4, "freq": -200e6, "phase_offs": 0.02}})
>>> pd["amp"], pd["freq"], pd["vz"]
(0.4, -200000000.0, 0.02)
)doc";
// Same text as the "will(w, cp)" line of X12_p.
inline constexpr const char *X12_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi12_gate(w, cp)``.)doc";

// Class docstring of X23_p. It has the same shape as X12_p but reads cp["pi23"]: amp 0.3, freq
// -400e6 and vz 0 + 0.03 = 0.03. The template's phase is kept.
inline constexpr const char *X23_p = R"doc(Pi pulse on the 2-3 transition.

``will(w, cp)``: ``pi23_gate(w, cp)``.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import X23_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = X23_p().get_pd(pdt, {"pi23": {"amp": 0.3, "freq": -400e6, "phase_offs": 0.03}})
>>> pd["amp"], pd["freq"], pd["vz"]
(0.3, -400000000.0, 0.03)
)doc";
// Same text as the "will(w, cp)" line of X23_p.
inline constexpr const char *X23_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi23_gate(w, cp)``.)doc";

// Class docstring of X232_p. The amplitude is halved after the calibration step, so 0.3 from
// cp["pi23"] becomes 0.15. A construction or call keyword "amp" is applied after will and is not
// halved. "vz" still gets the full "phase_offs" of the pi23 entry (0 here).
inline constexpr const char *X232_p = R"doc(Pi/2 pulse on the 2-3 transition: half the calibrated pi amplitude.

``will(w, cp)``: ``pi23_gate(w, cp)``, then "amp" = "amp" / 2.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import X232_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = X232_p().get_pd(pdt, {"pi23": {"amp": 0.3, "phase_offs": 0}})
>>> pd["amp"], pd["vz"]
(0.15, 0)
)doc";
// The order matters: halving before pi23_gate would be overwritten by the update with cp["pi23"].
inline constexpr const char *X232_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(``pi23_gate(w, cp)``, then "amp" = "amp" / 2.)doc";

// Class docstring of Xf0g1_p. It is a plain update with cp["f0g1"] and has no "vz" step, so in the
// example amp 0.7 and freq 50e6 come from the calibration while width 40, phase and vz stay as the
// template has them.
inline constexpr const char *Xf0g1_p = R"doc(Pulse on the f0g1 transition.

``will(w, cp)``: Updates ``w`` with ``cp["f0g1"]``.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Examples
--------
>>> from tarvix.gatebook import Xf0g1_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = Xf0g1_p().get_pd(pdt, {"f0g1": {"amp": 0.7, "freq": 50e6}})
>>> pd["amp"], pd["freq"]
(0.7, 50000000.0)
)doc";
// Same text as the "will(w, cp)" line of Xf0g1_p.
inline constexpr const char *Xf0g1_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(Updates ``w`` with ``cp["f0g1"]``.)doc";

// Class docstring of Coup_off_p. It sets four keys one by one from two scalar calibration entries
// rather than updating from a dict. Width 0 with plateau cp["offplateau"] (100 in the example)
// gives a flat pulse of the plateau's length, and freq 0 removes the template's 100e6 carrier.
inline constexpr const char *Coup_off_p = R"doc(Flat pulse that holds a coupler off.

``will(w, cp)``: "amp" = ``cp["offamp"]``, "freq" = 0, "width" = 0, "plateau" = ``cp["offplateau"]``.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Examples
--------
>>> from tarvix.gatebook import Coup_off_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = Coup_off_p().get_pd(pdt, {"offamp": 0.2, "offplateau": 100})
>>> pd["amp"], pd["freq"], pd["width"], pd["plateau"]
(0.2, 0, 0, 100)
)doc";
// Same text as the "will(w, cp)" line of Coup_off_p; "phase" and "vz" are left as the template has
// them.
inline constexpr const char *Coup_off_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc("amp" = ``cp["offamp"]``, "freq" = 0, "width" = 0, "plateau" = ``cp["offplateau"]``.)doc";

// Class docstring of M_p. It updates from cp["M01"]; the example's amp 0.1 and plateau 600 replace
// the template's, and every other key is kept.
inline constexpr const char *M_p = R"doc(Measurement pulse.

``will(w, cp)``: Updates ``w`` with ``cp["M01"]``.

Parameters
----------
**kw
    Keys that override, in every pulse description this will makes, what the
    template and the calibration give (call keywords of ``get_pd`` override them in turn).

Examples
--------
>>> from tarvix.gatebook import M_p
>>> pdt = {"amp": 0.0, "width": 40, "plateau": 0, "freq": 100e6, "phase": 0.5, "vz": 0}
>>> pd = M_p().get_pd(pdt, {"M01": {"amp": 0.1, "plateau": 600}})
>>> pd["amp"], pd["plateau"]
(0.1, 600)
)doc";
// Same text as the "will(w, cp)" line of M_p.
inline constexpr const char *M_p_will =
    "will($self, w, cp)\n--\n\n"
    R"doc(Updates ``w`` with ``cp["M01"]``.)doc";

// Docstring of the module-level function pi_gate; its text signature uses "$module" where the will
// methods use "$self". In the example, the update sets amp 0.5 and also copies "phase_offs" into
// w, then vz = 0.25 + 0.5 = 0.75. Because "vz" is read after the update, a "vz" inside cp["pi"]
// would become the base of the sum.
inline constexpr const char *pi_gate = R"doc(pi_gate($module, w, cp)
--

Calibration step of a pi rotation.

Updates ``w`` with ``cp["pi"]``, then adds its "phase_offs" to ``w["vz"]``
(read after the update, so a "vz" in the calibration replaces the template's).

Parameters
----------
w : dict
    The pulse description being made; changed in place.
cp : mapping
    The line's calibration parameters; ``cp["pi"]`` is read, with its "phase_offs".

Raises
------
KeyError
    If "pi", its "phase_offs" or "vz" is missing.

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import pi_gate
>>> w = {"amp": 0.0, "vz": 0.25}
>>> pi_gate(w, {"pi": {"amp": 0.5, "phase_offs": 0.5}})
>>> w
{'amp': 0.5, 'vz': 0.75, 'phase_offs': 0.5}
)doc";

// Docstring of pi2gate. It is described only by reference to pi_gate, so a change to pi_gate's
// steps or their order must hold here too; the example repeats pi_gate's numbers with the key
// "pi2".
inline constexpr const char *pi2gate = R"doc(pi2gate($module, w, cp)
--

Calibration step of a pi/2 rotation.

As ``pi_gate`` with ``cp["pi2"]``.

Parameters
----------
w : dict
    The pulse description being made; changed in place.
cp : mapping
    The line's calibration parameters; ``cp["pi2"]`` is read, with its "phase_offs".

Raises
------
KeyError
    If "pi2", its "phase_offs" or "vz" is missing.

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import pi2gate
>>> w = {"amp": 0.0, "vz": 0.25}
>>> pi2gate(w, {"pi2": {"amp": 0.5, "phase_offs": 0.5}})
>>> w
{'amp': 0.5, 'vz': 0.75, 'phase_offs': 0.5}
)doc";

// Docstring of pi12_gate. It has the same steps as pi_gate, reading cp["pi12"]; the example gives
// vz 0.25 + 0.5 = 0.75 and leaves "phase_offs" copied into w.
inline constexpr const char *pi12_gate = R"doc(pi12_gate($module, w, cp)
--

Calibration step of a pi pulse on the 1-2 transition.

As ``pi_gate`` with ``cp["pi12"]``.

Parameters
----------
w : dict
    The pulse description being made; changed in place.
cp : mapping
    The line's calibration parameters; ``cp["pi12"]`` is read, with its "phase_offs".

Raises
------
KeyError
    If "pi12", its "phase_offs" or "vz" is missing.

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import pi12_gate
>>> w = {"amp": 0.0, "vz": 0.25}
>>> pi12_gate(w, {"pi12": {"amp": 0.5, "phase_offs": 0.5}})
>>> w
{'amp': 0.5, 'vz': 0.75, 'phase_offs': 0.5}
)doc";

// Docstring of pi23_gate. It has the same steps as pi_gate with cp["pi23"], and X23_p and X232_p
// both rely on it.
inline constexpr const char *pi23_gate = R"doc(pi23_gate($module, w, cp)
--

Calibration step of a pi pulse on the 2-3 transition.

As ``pi_gate`` with ``cp["pi23"]``.

Parameters
----------
w : dict
    The pulse description being made; changed in place.
cp : mapping
    The line's calibration parameters; ``cp["pi23"]`` is read, with its "phase_offs".

Raises
------
KeyError
    If "pi23", its "phase_offs" or "vz" is missing.

Notes
-----
The key "vz" is carried on the pulse description, not applied by the sampler
(``tarvix.wavesmith.pdc2pulse`` does not read it): a later stage is expected to
advance the frame phase of the following pulses on that line by it.

Examples
--------
>>> from tarvix.gatebook import pi23_gate
>>> w = {"amp": 0.0, "vz": 0.25}
>>> pi23_gate(w, {"pi23": {"amp": 0.5, "phase_offs": 0.5}})
>>> w
{'amp': 0.5, 'vz': 0.75, 'phase_offs': 0.5}
)doc";

}  // namespace tarvix::docs::gatebook
