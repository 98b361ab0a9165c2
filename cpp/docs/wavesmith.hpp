// Signatures (nb::sig texts, the source of the type stubs) and docstrings of tarvix.wavesmith.
#pragma once

namespace tarvix::docs::wavesmith {

// Each shape docstring below states its table key, which differs from the function name for cosine
// ('cos'), hcosine ('hcos'), hcosine_asys ('hcos_asys') and sine2pi ('sinedpi').
inline constexpr const char *module = R"doc(Waveform synthesis: pulse descriptions to sampled waveforms.

``pdc2pulse(pds, li)`` samples the pulse descriptions of one line into
``(X, W, S)``: the time grid, the modulated and filtered waveform, and the
baseband envelope. ``shapeTable`` maps shape keys to the envelope functions,
which can also be called directly as ``shape(X, pd, cp={})``. All times are in
seconds, frequencies in hertz, phases in radians.
)doc";

// The shapes' common signature; each shape has its own docstring below.
#define TARVIX_SHAPE_SIG(name)                                                \
    "def " name                                                               \
    "(X: numpy.typing.ArrayLike, pd: tarvix.types.PulseDescriptionLike, cp: " \
    "collections.abc.Mapping[str, typing.Any] = {}) -> numpy.typing.NDArray[numpy.complex128]"

// Concatenation splices this shared block into all eight shape docstrings, so an edit here changes
// every one of them. It ends in a newline, and each following raw text opens with another one,
// which makes the blank line before Examples.
#define TARVIX_SHAPE_PARAMS                                            \
    "Parameters\n"                                                     \
    "----------\n"                                                     \
    "X : array_like of float\n"                                        \
    "    Sample times, one-dimensional.\n"                             \
    "pd : mapping\n"                                                   \
    "    The pulse description; the keys read are listed above.\n"     \
    "cp : mapping, optional\n"                                         \
    "    Accepted for the shape-function convention and not read.\n"   \
    "\n"                                                               \
    "Returns\n"                                                        \
    "-------\n"                                                        \
    "ndarray of complex128\n"                                          \
    "    The envelope, ``amp`` included, one value per sample time.\n" \
    "\n"                                                               \
    "Raises\n"                                                         \
    "------\n"                                                         \
    "KeyError\n"                                                       \
    "    If a key the shape reads is missing.\n"                       \
    "TypeError\n"                                                      \
    "    If ``X`` is not a one-dimensional array of numbers.\n"

// The three literals join without separators, so the trailing spaces after "LineInfo)" and after
// the first two array types keep the stub line readable. The return order X, W, S matches the
// Returns section.
inline constexpr const char *pdc2pulse_sig =
    "def pdc2pulse(pds: collections.abc.Sequence[tarvix.types.PulseDescriptionLike], li: tarvix.types.LineInfo) "
    "-> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.complex128], "
    "numpy.typing.NDArray[numpy.complex128]]";
inline constexpr const char *pdc2pulse = R"doc(Sample the pulse descriptions of one line.

Pulses add; a description with ``edge_shape`` is a bias step that sets the
line's level from its start sample on. A text ``shape`` selects one of the
module's own envelopes (``shapeTable`` is for reading; changing it does not
change what the sampler computes); a callable ``shape`` is called as
``shape(X_window, pd, {})`` while the descriptions are read. Each pulse adds its
envelope with DRAG terms, detuning, phase and carrier into ``W`` and ``S``; the
``extra`` filters then act on ``W`` without its constant level. The sampling
itself runs without the GIL.

The key "vz" (a virtual Z rotation, written by wills such as ``Vz_p``) is
carried on the pulse description and is not applied here: the sampler reads
neither "vz" nor "phase_offs". A later stage is expected to advance the frame
phase of the following pulses on that line by "vz" (for example by adding it
to their "phase") before they are sampled.

The three arrays, and the sampler's own working space, take their memory from
blocks that the module keeps for reuse: when the arrays are freed, their blocks
wait for the next call instead of going back to the system, so repeated calls
do not fault fresh pages in (which otherwise makes calls in a program's main
thread several times slower than in other threads). A block's old contents are
always overwritten. At most 64 MiB, in at most 128 blocks, is kept while unused;
blocks beyond that go back to the system, the longest unused first.

Parameters
----------
pds : sequence of mapping
    The line's pulse descriptions, in order. Keys of a pulse: "pos", "width",
    "plateau" (s), "amp", "shape", "freq" (Hz), "phase", "phase1" (rad);
    optional "amp_scale" (1), "drag_scale" (0), "drag_list", "drag_detuning"
    (Hz) and the shape's own keys. A bias step has "edge_shape" instead of
    "shape". Other keys are carried along and ignored.
li : mapping
    The line information: "N" (number of samples), "srate" (samples per
    second), "offset_global" (the line's constant level); optional "st" (time
    of sample 0, default 0) and "extra" (a mapping of filter descriptions, see
    ``cal_iir_coef``).

Returns
-------
X : ndarray of float64
    The ``N`` sample times.
W : ndarray of complex128
    The modulated waveform with the line's constant level and the filters.
S : ndarray of complex128
    The baseband envelope with the constant level, never filtered.

Raises
------
KeyError
    Naming the first missing required key of a pulse description or of ``li``.
MemoryError
    If the three arrays of ``N`` samples cannot be allocated (raised before
    anything is allocated).

Examples
--------
>>> from tarvix.wavesmith import pdc2pulse
>>> pd = {"shape": "square", "pos": 0.0, "width": 2e-9, "plateau": 0, "amp": 0.5,
...       "freq": 0, "phase": 0, "phase1": 0}
>>> X, W, S = pdc2pulse([pd], {"N": 4, "srate": 1e9, "offset_global": 0.1})
>>> (X * 1e9).round(6).tolist()
[0.0, 1.0, 2.0, 3.0]
>>> W.real.round(12).tolist(), W.dtype.name
([0.6, 0.6, 0.1, 0.1], 'complex128')
)doc";

inline constexpr const char *rng_sig =
    "def rng(pd: tarvix.types.PulseDescriptionLike, st: float, srate: float, N: int) -> tuple[int, int]";
// Worked example: with st 0 and srate 1e9, pos 10e-9 is sample 10 and pos + width + plateau is
// sample 30, and the five-sample margin widens this to (5, 35). Near the ends of the line the clip
// to [0, N] cuts the margin, so pos 0 would give first 0, not -5.
inline constexpr const char *rng = R"doc(Sample window of one pulse description.

A margin of 5 samples around ``[pos, pos + width + plateau)``, clipped to
``[0, N]``.

Parameters
----------
pd : mapping
    The pulse description ("pos", "width", "plateau" are read).
st : float
    Time of sample 0 (s).
srate : float
    Samples per second.
N : int
    Number of samples of the line.

Returns
-------
tuple of int
    ``(first, end)``; the end is exclusive.

Raises
------
KeyError
    If "pos", "width" or "plateau" is missing.

Examples
--------
>>> from tarvix.wavesmith import rng
>>> rng({"pos": 10e-9, "width": 20e-9, "plateau": 0}, 0, 1e9, 100)
(5, 35)
)doc";

inline constexpr const char *mpdc_sig =
    "def mpdc(*pdcs: tarvix.types.PulseCollectionLike) -> tarvix.types.PulseCollection";
// Trace of the example: 'a' appears first in the first argument and collects [1], then [2]; 'b'
// first appears in the second argument and gets [3]. The lists are new but the elements are
// shared, so appending to a merged list leaves the inputs alone, while an edit to a pulse
// description shows through both.
inline constexpr const char *mpdc = R"doc(Merge pulse-description collections.

Keys keep their first-seen order; each line's list is a new list holding the
same pulse descriptions (not copies), in argument order.

Parameters
----------
*pdcs : mapping of str to list
    Collections (line name -> pulse descriptions), as positional arguments.

Returns
-------
dict of str to list
    The merged collection.

Examples
--------
>>> from tarvix.wavesmith import mpdc
>>> mpdc({"a": [1]}, {"a": [2], "b": [3]})
{'a': [1, 2], 'b': [3]}
>>> mpdc()
{}
)doc";

inline constexpr const char *carrier_sig =
    "def carrier(X: numpy.typing.ArrayLike, freq: float, ph: float = 0, imb: float = 0) "
    "-> numpy.typing.NDArray[numpy.complex128]";
// Worked example: freq 1 at X = 0.25 gives the angle pi/2, so exp(2 pi i freq X) is 1j, and at X =
// 0 it is 1. Adding 0.0, here and in the other examples, turns a negative zero into a positive one
// so the printed values stay stable.
inline constexpr const char *carrier = R"doc(The carrier at the sample times ``X``.

``A cos(2 pi freq X) - i B cos(2 pi freq X + pi/2 + ph)`` with
``A = sq2 cos(pi4 + imb)`` and ``B = sq2 sin(pi4 + imb)``: ``exp(2 pi i freq X)``
for ``ph = imb = 0``.

Parameters
----------
X : array_like of float
    Sample times (s), one-dimensional.
freq : float
    Frequency (Hz).
ph : float, optional
    Phase offset of the quadrature (rad).
imb : float, optional
    Amplitude imbalance between the quadratures (rad).

Returns
-------
ndarray of complex128

Raises
------
TypeError
    If ``X`` is not one-dimensional.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import carrier
>>> (carrier(np.array([0.0, 0.25]), 1.0).round(12) + 0.0).tolist()
[(1+0j), 1j]
)doc";

// TARVIX_SHAPE_SIG takes the Python name as a string literal and splices it after "def " by
// adjacent-literal concatenation; an argument that is not a literal would not compile.
inline constexpr const char *square_sig = TARVIX_SHAPE_SIG("square");
// With pos 1, width 1 and plateau 1 the interval is [1, 3): the samples at 1 and 2 take amp 2, and
// the sample at 3 is outside the half-open end.
inline constexpr const char *square =
    "Rectangle: ``amp`` on ``[pos, pos + width + plateau)``, 0 elsewhere.\n\n"
    "Reads \"pos\", \"width\", \"plateau\", \"amp\" (table key \"square\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import square
>>> pd = {"pos": 1.0, "width": 1.0, "plateau": 1.0, "amp": 2.0}
>>> square(np.array([0.0, 1.0, 2.0, 3.0]), pd).real.tolist()
[0.0, 2.0, 2.0, 0.0]
)doc";

inline constexpr const char *cosine_sig = TARVIX_SHAPE_SIG("cosine");
// Width 4 gives two flanks of 2 each: at t = 1 the rise is half done (0.5), and at t = 2 the
// flanks meet at amp 1 because plateau is 0.
inline constexpr const char *cosine =
    "Raised-cosine flanks of ``width/2`` each around a ``plateau``.\n\n"
    "Reads \"width\", \"pos\", \"amp\", \"plateau\" (table key \"cos\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import cosine
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0}
>>> (cosine(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.5, 1.0, 0.5, 0.0]
)doc";

inline constexpr const char *sine_sig = TARVIX_SHAPE_SIG("sine");
// With the defaults scale_a 0 and scale_b 1 the flanks follow the whole rise of the sine, which
// reproduces the values of cosine in the example.
inline constexpr const char *sine =
    "Two flanks following the part of a sine set by \"scale_a\" (default 0) and \"scale_b\" (default 1).\n\n"
    "Reads \"width\", \"pos\", \"amp\", \"plateau\", then \"scale_a\" and \"scale_b\" (table key "
    "\"sine\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import sine
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0}
>>> (sine(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.5, 1.0, 0.5, 0.0]
)doc";

inline constexpr const char *hcosine_sig = TARVIX_SHAPE_SIG("hcosine");
// Each quarter-sine flank here is 2 long, so at t = 1 the value is sin(pi/4), about 0.707.
inline constexpr const char *hcosine =
    "Quarter-sine flanks around a ``plateau``.\n\n"
    "Reads \"width\", \"pos\", \"amp\", \"plateau\" (table key \"hcos\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import hcosine
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0}
>>> (hcosine(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.707, 1.0, 0.707, 0.0]
)doc";

inline constexpr const char *hcosine_asys_sig = TARVIX_SHAPE_SIG("hcosine_asys");
// With both scales at their default of 1 the example equals that of hcosine; unequal scales give
// the rise and the fall different lengths.
inline constexpr const char *hcosine_asys =
    "As ``hcosine`` with the flank widths scaled by \"left_scale\" and \"right_scale\" (default 1 each).\n\n"
    "Table key \"hcos_asys\".\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import hcosine_asys
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0}
>>> (hcosine_asys(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.707, 1.0, 0.707, 0.0]
)doc";

inline constexpr const char *sine2pi_sig = TARVIX_SHAPE_SIG("sine2pi");
// Over [0, 4) the period is sampled at quarter points, and the values start downward (-1 at t = 1,
// then 1 at t = 3), so the first lobe is negative.
inline constexpr const char *sine2pi =
    "One full sine period over ``[pos, pos + width + plateau)``.\n\n"
    "Reads \"width\", \"pos\", \"plateau\", \"amp\" (table key \"sinedpi\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import sine2pi
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0}
>>> (sine2pi(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, -1.0, 0.0, 1.0, 0.0]
)doc";

// u runs from each end of the pulse toward its centre, as the symmetric values show: with width 4
// and epsilon 1, u = 1 gives tanh(1), about 0.762, and the centre u = 2 gives tanh(2), about
// 0.964, so the peak stays below amp. Inside this namespace an unqualified tanh names this text,
// not the math function.
inline constexpr const char *tanh_sig = TARVIX_SHAPE_SIG("tanh");
inline constexpr const char *tanh =
    "``amp tanh(4 epsilon u / width)`` rising and falling over ``[pos, pos + width]``; \"plateau\" is ignored.\n\n"
    "Reads \"width\", \"pos\", \"amp\", \"epsilon\" (table key \"tanh\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import tanh
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0, "epsilon": 1.0}
>>> (tanh(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.762, 0.964, 0.762, 0.0]
)doc";

inline constexpr const char *hyper_sig = TARVIX_SHAPE_SIG("hyper");
// Worked example with epsilon 1 and width 4: the raw curve is 0 at both ends, cosh(0.5) -
// cosh(0.25), about 0.096, at t = 1, and cosh(0.5) - 1, about 0.128, at the centre. Dividing by
// that largest sample gives 0.754 and exactly 1.
inline constexpr const char *hyper =
    "``cosh(epsilon/2) - cosh(epsilon (u/width - 1/2))`` over ``[pos, pos + width]``, scaled so that its "
    "largest sample is exactly \"amp\"; \"plateau\" is ignored.\n\n"
    "Reads \"width\", \"pos\", \"amp\", \"epsilon\" (table key \"hyper\").\n\n" TARVIX_SHAPE_PARAMS R"doc(
Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import hyper
>>> pd = {"pos": 0.0, "width": 4.0, "plateau": 0.0, "amp": 1.0, "epsilon": 1.0}
>>> (hyper(np.linspace(0, 4, 5), pd).real.round(3) + 0.0).tolist()
[0.0, 0.754, 1.0, 0.754, 0.0]
)doc";

#undef TARVIX_SHAPE_SIG
#undef TARVIX_SHAPE_PARAMS

inline constexpr const char *sine_edge_sig =
    "def sine_edge(X: numpy.typing.ArrayLike, x0: float, w_: float = 1e-10, a_: float = 0, b_: float = 1) "
    "-> numpy.typing.NDArray[numpy.complex128]";
// Trace with x0 0 and w_ 2: the edge spans [-1, 1), and seige with a_ 0 and b_ 1 gives the phases
// -pi/2, 0 and pi/2 at x = -1, 0 and 1. Their sine rises from -1 to 1 and is scaled onto 0 to 1,
// giving 0, 0.5 and 1; later samples hold 1.
inline constexpr const char *sine_edge = R"doc(Smooth step from 0 to 1 across ``[x0 - w_/2, x0 + w_/2)``.

The edge follows the sine from phase ``pi (a_ - 1/2)`` to ``pi (b_ - 1/2)``
(the parameters are ordered first); widths at or below 1e-10 become 1e-10.
This is the edge of a bias step (``edge_shape`` "sine_edge").

Parameters
----------
X : array_like of float
    Sample times, one-dimensional.
x0 : float
    Centre of the edge.
w_ : float, optional
    Width of the edge.
a_, b_ : float, optional
    The part of the sine's rise that the edge follows (0 and 1: all of it).

Returns
-------
ndarray of complex128
    0 before the edge, 1 from its end on. Equal ``a_`` and ``b_`` give NaN.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import sine_edge
>>> sine_edge(np.array([-2.0, -1.0, 0.0, 1.0, 2.0]), 0, 2).real.tolist()
[0.0, 0.0, 0.5, 1.0, 1.0]
)doc";

inline constexpr const char *sine_edge_2pi_sig =
    "def sine_edge_2pi(X: numpy.typing.ArrayLike, x0: float, w_: float = 1e-10) "
    "-> numpy.typing.NDArray[numpy.complex128]";
// With x0 0 and w_ 2 the period spans [-1, 1). The quarter points give -1 at -0.5 and 1 at 0.5,
// the same downward start as sine2pi, and the sample at 1 lies outside the span and is 0.
inline constexpr const char *sine_edge_2pi = R"doc(One sine period across ``[x0 - w_/2, x0 + w_/2)``, 0 elsewhere.

Parameters
----------
X : array_like of float
    Sample times, one-dimensional.
x0 : float
    Centre of the period.
w_ : float, optional
    Its length (at least 1e-10).

Returns
-------
ndarray of complex128

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import sine_edge_2pi
>>> (sine_edge_2pi(np.array([-1.0, -0.5, 0.0, 0.5, 1.0]), 0, 2).real.round(3) + 0.0).tolist()
[0.0, -1.0, 0.0, 1.0, 0.0]
)doc";

inline constexpr const char *square_edge_sig =
    "def square_edge(X: numpy.typing.ArrayLike, x0: float) -> numpy.typing.NDArray[numpy.bool_]";
// Unlike the other edges, this one returns bool, not complex. The test is >=, so a sample exactly
// at x0 is already True, as at 1.0 in the example.
inline constexpr const char *square_edge = R"doc(A sharp step: ``X >= x0``.

Parameters
----------
X : array_like of float
    Sample times.
x0 : float
    Time of the step.

Returns
-------
ndarray of bool

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import square_edge
>>> square_edge(np.array([0.0, 1.0, 2.0]), 1.0).tolist()
[False, True, True]
)doc";

inline constexpr const char *seige_sig =
    "def seige(x: float | numpy.typing.NDArray[numpy.float64], a: float, b: float, w: float) "
    "-> float | numpy.typing.NDArray[numpy.float64]";
// Example: x 0.5, a 0, b 1 and w 1 give pi (0.5 + 0) = pi/2. At the centre x = 0 the phase is pi
// (a + b - 1) / 2, which is 0 for the full rise.
inline constexpr const char *seige = R"doc(Phase of a sine edge: ``pi (x (b - a) / w + (b + a - 1) / 2)``.

Parameters
----------
x : float or ndarray
    Offset from the edge's centre; element-wise for arrays.
a, b : float
    The part of the sine the edge follows.
w : float
    Width of the edge.

Returns
-------
float or ndarray of float64
    Of the kind of ``x``.

Examples
--------
>>> from tarvix.wavesmith import seige
>>> round(seige(0.5, 0, 1, 1), 6)
1.570796
)doc";

inline constexpr const char *seige2pi_sig =
    "def seige2pi(x: float | numpy.typing.NDArray[numpy.float64], w: float) "
    "-> float | numpy.typing.NDArray[numpy.float64]";
// Example: x 0.25 of a period w 1 is a quarter turn, pi/2.
inline constexpr const char *seige2pi = R"doc(Phase ``2 pi x / w``.

Parameters
----------
x : float or ndarray
    Offset; element-wise for arrays.
w : float
    Period.

Returns
-------
float or ndarray of float64
    Of the kind of ``x``.

Examples
--------
>>> from tarvix.wavesmith import seige2pi
>>> round(seige2pi(0.25, 1), 6)
1.570796
)doc";

inline constexpr const char *mn_sig = "def mn(A: typing.Any, B: typing.Any) -> tuple[typing.Any, typing.Any]";
// Because the test is A <= B, equal values come back in argument order; the example swaps 3 and 2.
inline constexpr const char *mn = R"doc(The pair ``(smaller, larger)`` of two comparable values.

Parameters
----------
A, B : object
    Two values that ``<`` compares.

Returns
-------
tuple
    ``(A, B)`` if ``A <= B``, else ``(B, A)``.

Examples
--------
>>> from tarvix.wavesmith import mn
>>> mn(3, 2)
(2, 3)
)doc";

inline constexpr const char *grad_sig = "def grad(sh: numpy.typing.ArrayLike) -> numpy.typing.NDArray[typing.Any]";
// Trace of [0, 1, 4, 9]: the ends use 1 - 0 = 1 and 9 - 4 = 5, and the inner points use (4 - 0) /
// 2 = 2 and (9 - 1) / 2 = 4.
inline constexpr const char *grad = R"doc(Derivative with unit spacing.

Central differences inside, one-sided at both ends, zeros for fewer than two
samples (as ``numpy.gradient``).

Parameters
----------
sh : array_like
    Real or complex samples, one-dimensional.

Returns
-------
ndarray
    float64 for real input, complex128 for complex input.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import grad
>>> grad(np.array([0.0, 1.0, 4.0, 9.0])).tolist()
[1.0, 2.0, 4.0, 5.0]
)doc";

inline constexpr const char *fr_sig = "def fr(w: float, max_: float, min_: float) -> float";
// The upper limit is applied first, so when min_ exceeds max_ the result is always min_. fr(5, 3,
// 1) is min(5, 3) = 3, then max(3, 1) = 3; fr(0, 3, 1) is max(0, 1) = 1.
inline constexpr const char *fr = R"doc(``w`` limited to at most ``max_``, then to at least ``min_``.

Parameters
----------
w, max_, min_ : float
    Scalars.

Returns
-------
float
    One of the three values.

Examples
--------
>>> from tarvix.wavesmith import fr
>>> fr(5, 3, 1), fr(0, 3, 1)
(3, 1)
)doc";

inline constexpr const char *nr_sig = "def nr(w: numpy.typing.ArrayLike) -> numpy.typing.NDArray[typing.Any]";
// The middle value maps to (4 - 2) / (6 - 2) = 0.5; a constant input divides zero by zero.
inline constexpr const char *nr = R"doc(Normalise to ``[0, 1]``: ``(w - min(w)) / (max(w) - min(w))``.

Parameters
----------
w : array_like
    Samples.

Returns
-------
ndarray
    A constant ``w`` gives NaN.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import nr
>>> nr(np.array([2.0, 4.0, 6.0])).tolist()
[0.0, 0.5, 1.0]
)doc";

inline constexpr const char *cal_iir_coef_sig =
    "def cal_iir_coef(input_list: collections.abc.Sequence[float]) -> list[float]";
// The triple is offset, so the plain coefficients are the first value plus 1, the second minus 1
// and the third plus 1 before they could go to IIR_filtering. Each value of the line information's
// "extra" in pdc2pulse has this four-number form.
inline constexpr const char *cal_iir_coef =
    R"doc(Coefficients of the first-order filter that inverts one line distortion.

For a line whose step response is ``A + B exp(-t/tau)``, the filter is made
bilinear at the sample period ``Ts``.

Parameters
----------
input_list : sequence of float
    ``(A, B, tau, Ts)``: one filter description (the form of the values of
    the line information's "extra").

Returns
-------
list of float
    The triple ``[b0 - 1, b1 + 1, a1 - 1]``, as ``fix`` takes it.

Examples
--------
>>> from tarvix.wavesmith import cal_iir_coef
>>> [round(c, 6) for c in cal_iir_coef([1.0, 0.1, 1e-8, 1e-9])]
[-0.086957, 0.173913, -0.086957]
)doc";

inline constexpr const char *IIR_filtering_sig =
    "def IIR_filtering(b0: float, b1: float, a1: float, waveform: "
    "collections.abc.Sequence[numpy.typing.ArrayLike]) -> numpy.typing.NDArray[typing.Any]";
inline constexpr const char *IIR_filtering = R"doc(First-order recursive filter from rest.

``y[n] = b0 x[n] + b1 x[n-1] + a1 y[n-1]`` over the values ``x = waveform[1]``.

Parameters
----------
b0, b1, a1 : float
    The coefficients.
waveform : sequence of two arrays
    ``[times, values]``; only the values are read.

Returns
-------
ndarray
    A new array (float64 or complex128, as the values).

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import IIR_filtering
>>> IIR_filtering(1.0, 0.5, 0.0, [np.zeros(3), np.ones(3)]).tolist()
[1.0, 1.5, 1.5]
)doc";

inline constexpr const char *FIR_filtering_sig =
    "def FIR_filtering(b: collections.abc.Sequence[float], start_time: float, adjust: float, waveform: "
    "collections.abc.Sequence[numpy.typing.ArrayLike]) -> numpy.typing.NDArray[typing.Any]";
// start_time is in microseconds while times elsewhere are in seconds, hence the example's times of
// arange(4) * 1e-6. Trace: start 0 selects sample 0, and the two taps recompute samples 0 and 1 as
// 1 * 1 = 1 (there is no earlier value) and 1 * 1 + 0.5 * 1 = 1.5; samples 2 and 3 stay 1.
inline constexpr const char *FIR_filtering = R"doc(Recompute a block of samples with FIR taps.

``len(b)`` samples from the sample at ``start_time`` are recomputed as the
causal convolution of the values with ``adjust * b``; the last sample is kept.

Parameters
----------
b : sequence of float
    The taps.
start_time : float
    Start of the block, in microseconds.
adjust : float
    Factor on the taps.
waveform : sequence of two arrays
    ``[times, values]``.

Returns
-------
ndarray
    A new array.

Raises
------
ValueError
    If ``start_time`` is negative.
IndexError
    If there are fewer values than the block rewrites.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import FIR_filtering
>>> FIR_filtering([1.0, 0.5], 0, 1.0, [np.arange(4) * 1e-6, np.ones(4)]).tolist()
[1.0, 1.5, 1.0, 1.0]
)doc";

inline constexpr const char *fix_sig =
    "def fix(X: numpy.typing.ArrayLike, Y: numpy.typing.ArrayLike, "
    "iir: collections.abc.Sequence[collections.abc.Sequence[float]] | None, "
    "fir: collections.abc.Sequence[typing.Any] | None) -> numpy.typing.NDArray[typing.Any]";
// All iir triples act first, in order, and then the single fir description. With an empty iir list
// and fir None, as in the example, the values come back unchanged in a new array.
inline constexpr const char *fix = R"doc(Pass values through the distortion pre-compensation filters.

Parameters
----------
X : array_like of float
    The time grid of ``Y``.
Y : array_like
    The values; not modified.
iir : sequence of coefficient triples, or None
    Recursive filters (``cal_iir_coef`` results), applied in order; None for none.
fir : sequence or None
    The FIR description ``(start_time, adjust, b)`` (see ``FIR_filtering``),
    applied after the recursive filters; None for none.

Returns
-------
ndarray
    A new array.

Examples
--------
>>> import numpy as np
>>> from tarvix.wavesmith import fix
>>> fix(np.arange(3.0), np.ones(3), [], None).tolist()
[1.0, 1.0, 1.0]
)doc";

}  // namespace tarvix::docs::wavesmith
