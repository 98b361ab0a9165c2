// Signatures (nb::sig texts and text signatures) and docstrings of tarvix.rule.
#pragma once

namespace tarvix::docs::rule {

// Module docstring of tarvix.rule; it names the two classes that the constants below document.
inline constexpr const char *module =
    R"doc(Rules: tracks of pulse wills per line marker (RULE), composite rules by qubit key (RULE_COMP).

A rule is written once in terms of local line markers ("d", "z0", ...) and
applied to any qubit whose information says what each marker means.
)doc";

// Class docstring of RULE. In the example, "_align" goes into kwds and is also readable as _align,
// while only "d" becomes a line marker. Any value other than "left", "right" or "center" raises an
// assertion.
inline constexpr const char *RULE = R"doc(What one gate plays: parallel tracks of pulse wills per local line marker.

Parameters
----------
_align : {"left", "right", "center"}, optional
    How the tracks are aligned with each other, across all lines: every
    track starts at 0 ("left"), ends with the longest one ("right") or is
    centred on it ("center").
**line_tracks
    Line marker -> list of tracks, each track a list of pulse wills played one
    after another. Keywords beginning with "_" are rule options and go into
    ``kwds`` instead.

Raises
------
AssertionError
    " Invalid alignment option " followed by the value, for any other ``_align``.

Notes
-----
The repr, e.g. ``RULE(d=[[X_p()]], _align='center')``, evaluates back to an
equal rule in a namespace that has the pulse-will classes.

Examples
--------
>>> from tarvix.gatebook import X_p, Vz_p
>>> from tarvix.rule import RULE
>>> r = RULE(d=[[X_p(), X_p()], [Vz_p()]], _align="center")
>>> r
RULE(d=[[X_p(), X_p()], [Vz_p()]], _align='center')
>>> r.kwds, r._align
({'_align': 'center'}, 'center')
)doc";

// nb::sig text: the bare "*" makes _align keyword-only, with default 'left', and every other
// keyword is typed as a sequence of tracks of Intentor objects.
inline constexpr const char *RULE_init_sig =
    "def __init__(self, *, _align: str = 'left', **line_tracks: "
    "collections.abc.Sequence[collections.abc.Sequence[tarvix.intentor.Intentor]]) -> None";
inline constexpr const char *RULE_init = "Build a rule from line markers and options.";

inline constexpr const char *RULE_repr_sig = "def __repr__(self) -> str";
// Same evaluate-back promise as Intentor's repr, here with marker lists and "_" options.
inline constexpr const char *RULE_repr =
    "``RULE(marker=[[will, ...], ...], _option=value)``: evaluates back to an equal rule.";

// Docstring of semi_apply. In the example, track 0 holds two X_p pulses of width 10 at pos 0 and
// 10, so the longest duration is 20. Track 1's zero-length Vz_p, centred, sits at (20 - 0) / 2 =
// 10. The keyword d__0__1__amp=0.1 reaches only pulse 1 of track 0, replacing its calibrated 0.5.
// The Vz_p pulse takes "vz" 0.3 from the same calibration dict.
inline constexpr const char *RULE_semi_apply = R"doc(semi_apply($self, its_qubit_info, **targeted_kwds)
--

Apply the rule to one qubit's information.

Each marker's line record gives the line name, the template and the
calibration; every pulse will of the marker's tracks makes one pulse
description (``get_pd``), placed after the ones before it in its track
("pos"), and the tracks are aligned across all lines.

Parameters
----------
its_qubit_info : mapping
    Line marker -> ``{"nm": line name, "pdt": template, "cp": calibration}``.
    Markers the rule does not use are ignored.
**targeted_kwds
    Keyword paths: ``amp`` reaches every pulse, ``d0__amp`` every pulse on
    marker "d0", ``d0__1__amp`` track 1 of "d0", ``d0__1__0__amp`` its pulse 0;
    the piece "X" stands for any marker or index.

Returns
-------
max_duration : float
    The longest track's duration (the integer 0 for a rule without tracks).
line_tracks : dict
    Line name -> list of tracks -> new pulse descriptions, positions relative
    to the start of the gate.

Raises
------
KeyError
    For a marker missing from ``its_qubit_info`` or a missing key of its record.

Notes
-----
The rule, its wills and the qubit information are not changed, so concurrent
calls are safe.

Examples
--------
>>> from tarvix.gatebook import X_p, Vz_p
>>> from tarvix.rule import RULE
>>> pdt = {"pos": 0, "width": 10, "plateau": 0, "amp": 0.0, "phase": 0, "vz": 0}
>>> info = {"d": {"nm": "q0_xy", "pdt": pdt, "cp": {"pi": {"amp": 0.5, "phase_offs": 0}, "vz": 0.3}}}
>>> dur, lts = RULE(d=[[X_p(), X_p()], [Vz_p()]], _align="center").semi_apply(info, d__0__1__amp=0.1)
>>> dur, [[(pd["pos"], pd["amp"]) for pd in track] for track in lts["q0_xy"]]
(20, [[(0.0, 0.5), (10.0, 0.1)], [(10.0, 0)]])
)doc";

// nb::sig text; the track is typed as an iterable of mutable mappings because positions are
// changed in place.
inline constexpr const char *move_track_sig =
    "def move_track(track: collections.abc.Iterable[collections.abc.MutableMapping[str, typing.Any]], w: float) "
    "-> None";
// Docstring of move_track. In the example, positions 0 and 10 shifted by 3 become 3 and 13. An
// empty track is allowed and changes nothing.
inline constexpr const char *move_track =
    R"doc(Add ``w`` to the "pos" of every pulse description of ``track``, in place.

Parameters
----------
track : list of dict
    Pulse descriptions; may be empty.
w : float
    The shift.

Raises
------
KeyError
    If a pulse description has no "pos" (the ones before it are moved).

Examples
--------
>>> from tarvix.rule import move_track
>>> track = [{"pos": 0}, {"pos": 10}]
>>> move_track(track, 3)
>>> track
[{'pos': 3}, {'pos': 13}]
)doc";

// Docstring of RULE_COMP. In the example, the list [(0, 1), (2, 3)] is taken element by element
// into the keys "0x1" and "2x3", each naming 2 qubits. A lookup of "1x0" gives None because no "*"
// default was added.
inline constexpr const char *RULE_COMP = R"doc(Rules chosen by qubit key, with an optional default.

Parameters
----------
complex_list : list of pairs, optional
    ``[description, rule]`` pairs, in order (later entries replace earlier
    ones). A description is an int (one qubit), ``"*"`` (the default rule), a
    qubit key text ("1x0"), a tuple (one qubit tuple), or any other iterable
    whose elements are descriptions of their own (``[0, 1]`` is qubits 0 and 1,
    ``[(0, 1), (2, 3)]`` two pairs).

Raises
------
AssertionError
    If the entries do not all name the same number of qubits.
Exception
    "add_element- Given type unknown" for a description of another type.

Notes
-----
The repr, ``RULE_COMP([...])``, shows ``complex_list``.

Examples
--------
>>> from tarvix.gatebook import X_p
>>> from tarvix.rule import RULE, RULE_COMP, get_rule
>>> cz = RULE(z0=[[X_p()]])
>>> comp = RULE_COMP([[[(0, 1), (2, 3)], cz]])
>>> list(comp.complex_dict), comp.number_of_qubits_sanity
(['0x1', '2x3'], 2)
>>> get_rule(comp, "0x1") is cz, get_rule(comp, "1x0")
(True, None)
)doc";

// First of two __init__ overloads: with no argument, the composite starts empty.
inline constexpr const char *RULE_COMP_init_sig = "def __init__(self) -> None";
inline constexpr const char *RULE_COMP_init = "An empty composite.";
// Second __init__ overload; its entries go through add_element in list order, so later
// descriptions replace earlier ones.
inline constexpr const char *RULE_COMP_init_list_sig =
    "def __init__(self, complex_list: list[collections.abc.Sequence[typing.Any]]) -> None";
inline constexpr const char *RULE_COMP_init_list = "A composite filled from the pairs of ``complex_list``.";

inline constexpr const char *RULE_COMP_repr_sig = "def __repr__(self) -> str";
inline constexpr const char *RULE_COMP_repr = "``RULE_COMP(complex_list)``.";

inline constexpr const char *add_element_sig =
    "def add_element(self, desc: int | str | tuple[int, ...] | list[int], rule: RULE) -> None";
// Docstring of add_element. In the example, the key text "0x1" names 2 qubits, which sets
// number_of_qubits_sanity to 2 for every later entry.
inline constexpr const char *add_element = R"doc(Add one description with its rule.

Parameters
----------
desc : int, str, tuple or list
    One qubit, ``"*"`` (the default), a qubit key, or one qubit tuple.
rule : RULE

Raises
------
AssertionError
    If ``desc`` names another number of qubits than the earlier entries
    (a line "ERROR at RULE_COMP-add_element- int,str or tuple:" is printed first).
Exception
    "add_element- Given type unknown" for a description of another type.

Examples
--------
>>> from tarvix.rule import RULE, RULE_COMP
>>> comp = RULE_COMP()
>>> comp.add_element("0x1", RULE())
>>> list(comp.complex_dict), comp.number_of_qubits_sanity
(['0x1'], 2)
)doc";

inline constexpr const char *n_sanity_check_sig = "def n_sanity_check(self, n: int) -> None";
// Docstring of n_sanity_check. The first call stores n, as the example's 2 shows; any later call
// with a different count raises the quoted assertion.
inline constexpr const char *n_sanity_check = R"doc(Fix the qubit count on first use; afterwards ``n`` must equal it.

Parameters
----------
n : int

Raises
------
AssertionError
    "sanity check the qubits number are not same!, it should be ..., but given ...".

Examples
--------
>>> from tarvix.rule import RULE_COMP
>>> comp = RULE_COMP()
>>> comp.n_sanity_check(2)
>>> comp.number_of_qubits_sanity
2
)doc";

// nb::sig text; the return may be None, when a composite has neither a matching key nor a default.
inline constexpr const char *get_rule_sig = "def get_rule(A: RULE | RULE_COMP, qubits: str) -> RULE | None";
// Docstring of get_rule. In the example, "0" matches x directly, "5" falls back to the "*"
// default, and a plain RULE is returned for any key, "7" included.
inline constexpr const char *get_rule = R"doc(The rule to apply for a qubit key.

Parameters
----------
A : RULE or RULE_COMP
    Told apart by their type tags (``isit``).
qubits : str
    A qubit key as ``to_xqubits`` makes it ("0", "0x1").

Returns
-------
RULE or None
    A composite's rule for the key, or its default rule (None when it has
    none); a plain rule itself.

Raises
------
Exception
    "get-rule The instance ... is not known!" for anything else.

Examples
--------
>>> from tarvix.rule import RULE, RULE_COMP, get_rule
>>> x, default = RULE(), RULE()
>>> comp = RULE_COMP([[0, x], ["*", default]])
>>> get_rule(comp, "0") is x, get_rule(comp, "5") is default, get_rule(x, "7") is x
(True, True, True)
)doc";

}  // namespace tarvix::docs::rule
