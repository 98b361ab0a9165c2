// Signatures (nb::sig texts, the source of the type stubs) and docstrings of tarvix.circuit.
#pragma once

namespace tarvix::docs::circuit {

// Holds the Python-facing signature texts and docstrings of the circuit module as compile-time
// strings: each `*_sig` constant is a Python-syntax signature, and the constant of the same stem
// is the matching docstring. Several docstrings are built from three adjacent literals: raw text
// up to the Examples heading, the shared setup macro, then the example tail. The compiler joins
// these into one string, so their doctests all start from the same qubit description and rules.
// The expected outputs in those examples follow from the setup's values (pulse width 20, vz 0.3),
// so the setup and the examples must change together.
inline constexpr const char *module =
    R"doc(Circuits of gate instructions: rule application, dependency graph, ASAP/ALAP scheduling, collection of pulse descriptions per line and diagnostic printing.

A circuit's road: build ``INSTRUCTION`` objects (directly or with the factories
of ``instructification``), keep them in a ``Circuit``, ``semi_apply`` the rules,
schedule with ``ASAP`` or ``ALAP``, gather the pulse descriptions per line with
``collect_pdc`` and sample each line with ``tarvix.wavesmith.pdc2pulse``. Every
step annotates the caller's instructions in place and returns what it was given.
)doc";

// Shared by the examples below: one qubit with one drive line, and its rules.
#define TARVIX_CIRCUIT_SETUP                                                                            \
    ">>> from tarvix.circuit import Circuit, INSTRUCTION, semi_apply\n"                                 \
    ">>> from tarvix.gatebook import X_p, Vz_p\n"                                                       \
    ">>> from tarvix.rule import RULE\n"                                                                \
    ">>> pdt = {\"pos\": 0, \"width\": 20, \"plateau\": 0, \"amp\": 0.0, \"phase\": 0, \"vz\": 0}\n"    \
    ">>> cp = {\"pi\": {\"amp\": 0.5, \"phase_offs\": 0}, \"vz\": 0.3}\n"                               \
    ">>> info = {\"0\": {\"d\": {\"nm\": \"q0_xy\", \"pdt\": pdt, \"cp\": cp}}}\n"                      \
    ">>> rules = {\"X\": RULE(d=[[X_p()]]), \"VZ\": RULE(d=[[Vz_p()]]), \"M\": RULE(), \"B\": RULE(), " \
    "\"PIN\": RULE()}\n"

// The raw-string delimiter `doc` lets the text hold quotes, parentheses and backslashes unescaped;
// only a closing parenthesis followed by `doc"` would end it early. Each constant is an inline
// variable, so every source that includes this header shares one definition. The expected line
// `PIN(2,tm=12.5)` must match the text form character for character, with no spaces, or the
// doctest fails.
inline constexpr const char *INSTRUCTION = R"doc(One application of a gate in a circuit.

Parameters
----------
name : str
    The gate name, stored as ``nm``: the key of its rule. "B" (barrier), "PIN"
    (pins the schedule; keyword ``tm``) and "M" (measurement) are special.
*qubits : int
    The qubits, stored as the tuple ``qubits`` in the order given.
**targeted_kwds
    Keyword paths tuning the gate's pulses (``amp``, ``d__amp``,
    ``d__0__1__phase``), stored as a new dict ``kwds``.

Notes
-----
``dur`` is 0 and ``lts`` None until ``semi_apply``; ``pos`` exists only once
the circuit is scheduled, ``nxt_ins`` and ``pre_ins`` only once the dependency
graph is built. ``str()`` and ``repr()`` give the text form
``nm(q0,q1,key=value)``.

Examples
--------
>>> from tarvix.circuit import INSTRUCTION
>>> ins = INSTRUCTION("PIN", 2, tm=12.5)
>>> ins
PIN(2,tm=12.5)
>>> ins.nm, ins.qubits, ins.kwds, ins.dur, ins.lts, hasattr(ins, "pos")
('PIN', (2,), {'tm': 12.5}, 0, None, False)
)doc";
// The slash makes `name` positional-only, and the star and double-star parameters mirror the
// variadic constructor; this text is Python syntax, so any type named in it must be a valid Python
// expression.
inline constexpr const char *INSTRUCTION_init_sig =
    "def __init__(self, name: str, /, *qubits: int, **targeted_kwds: typing.Any) -> None";
// One-line docstring for the constructor; the class docstring above carries the parameter details
// and the example.
inline constexpr const char *INSTRUCTION_init = "Build an instruction of gate ``name`` on ``qubits``.";
// The no-spaces rule stated here is what the expected outputs throughout this header rely on, e.g.
// `CZ(0,1)` and `X(0,amp=0.1)`.
inline constexpr const char *INSTRUCTION_str =
    "The text form ``nm(q0,q1,key=value)``: qubits, then keywords with their ``str()`` values, no spaces.";
// Same form as `str()`, so interactive echoes in the examples print the same text that
// `print_circuit` writes.
inline constexpr const char *INSTRUCTION_repr = "The text form, as ``str()``.";
// The example checks only the prefix and that two equal-looking instructions differ, because the
// identity tag changes from run to run and a fully printed tag could never match.
inline constexpr const char *INSTRUCTION_strid = R"doc(The text form followed by an identity tag in angle brackets.

The tag is the object's identity number in hexadecimal without its first six
characters; it tells apart instructions with equal text forms.

Returns
-------
str

Examples
--------
>>> from tarvix.circuit import INSTRUCTION
>>> a, b = INSTRUCTION("X", 0), INSTRUCTION("X", 0)
>>> a.strid().startswith("X(0)<"), a.strid() != b.strid()
(True, True)
)doc";

// The expected tuple shows both type tags, major then minor; it has to be updated along with any
// change to either tag.
inline constexpr const char *GATE = R"doc(An ``INSTRUCTION`` with the minor type tag "GATE"; otherwise identical.

Examples
--------
>>> from tarvix.circuit import GATE
>>> g = GATE("CZ", 0, 1)
>>> g, g.__maj_type__, g.__mnr_type__
(CZ(0,1), 'INSTRUCTION', 'GATE')
)doc";
// Points back to `INSTRUCTION` rather than repeating its parameters, since the construction is
// described as the same.
inline constexpr const char *GATE_init = "Build a gate instruction, as ``INSTRUCTION``.";

// The signature is split over adjacent literals that the compiler joins; the trailing space at the
// end of the first piece keeps the two parameters apart.
inline constexpr const char *instructification_sig =
    "def instructification(instructions: collections.abc.Iterable[str], "
    "glob: collections.abc.MutableMapping[str, typing.Any]) -> None";
// The example installs into a plain dict rather than `globals()`, so the doctest leaves the
// caller's namespace untouched and the output shows the factories' return values directly.
inline constexpr const char *instructification = R"doc(Install one instruction factory per gate name.

``glob[name](*qubits, **kwds)`` then returns ``INSTRUCTION(name, *qubits,
**kwds)``. An existing entry under the same name is replaced.

Parameters
----------
instructions : iterable of str
    The gate names.
glob : mutable mapping
    The namespace to install the factories in, e.g. ``globals()``.

Raises
------
TypeError
    If ``instructions`` is not iterable (before ``glob`` is touched).

Examples
--------
>>> from tarvix.circuit import instructification
>>> g = {}
>>> instructification(["X", "M"], g)
>>> g["X"](0, amp=0.1), g["M"](1)
(X(0,amp=0.1), M(1))
)doc";

// Returns `set[typing.Any]`, not a set of instructions, matching the docstring's note that any
// object able to carry the attribute is accepted.
inline constexpr const char *get_nxt_ins_sig = "def get_nxt_ins(ins: object) -> set[typing.Any]";
// The first `get_nxt_ins` call has to come before `set_nxt_ins` so the example shows the empty-set
// case; after the link, the set holds `B(0,1)`.
inline constexpr const char *get_nxt_ins = R"doc(The instructions that directly follow ``ins`` (its ``nxt_ins``).

Parameters
----------
ins : INSTRUCTION
    Or any object that can carry the attribute.

Returns
-------
set
    The set itself, or a new empty set (not stored) when ``ins`` has none.

Examples
--------
>>> from tarvix.circuit import INSTRUCTION, get_nxt_ins, set_nxt_ins
>>> a, b = INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)
>>> get_nxt_ins(a)
set()
>>> set_nxt_ins(a, b)
>>> get_nxt_ins(a)
{B(0,1)}
)doc";

// Both parameters are typed `object`, in line with the getter's loose typing.
inline constexpr const char *set_nxt_ins_sig = "def set_nxt_ins(ins: object, ins_comes_next: object) -> None";
// The example reads `a.nxt_ins` directly instead of going through the getter, which shows that the
// attribute itself is created on the instruction.
inline constexpr const char *set_nxt_ins = R"doc(Add ``ins_comes_next`` to the successors of ``ins``.

The set ``nxt_ins`` is created when absent. Instructions are held by identity.

Parameters
----------
ins : INSTRUCTION
    The instruction that comes first.
ins_comes_next : INSTRUCTION
    The one that follows it.

Examples
--------
>>> from tarvix.circuit import INSTRUCTION, set_nxt_ins
>>> a, b = INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)
>>> set_nxt_ins(a, b)
>>> a.nxt_ins
{B(0,1)}
)doc";

// Mirror of the successor getter's signature for the predecessor set.
inline constexpr const char *get_pre_ins_sig = "def get_pre_ins(ins: object) -> set[typing.Any]";
// Only the empty case is shown; the filled case appears in the `set_pre_ins` example right after.
inline constexpr const char *get_pre_ins = R"doc(The instructions that directly precede ``ins`` (its ``pre_ins``).

Parameters
----------
ins : INSTRUCTION
    Or any object that can carry the attribute.

Returns
-------
set
    The set itself, or a new empty set (not stored) when ``ins`` has none.

Examples
--------
>>> from tarvix.circuit import INSTRUCTION, get_pre_ins
>>> get_pre_ins(INSTRUCTION("M", 0))
set()
)doc";

// The first argument is the later instruction, the reverse of `set_nxt_ins`, where the first
// argument is the earlier one.
inline constexpr const char *set_pre_ins_sig = "def set_pre_ins(ins: object, ins_pre_comes: object) -> None";
// `set_pre_ins(b, a)` makes M(0) a predecessor of B(0,1); the argument order here is the reverse
// of the successor example.
inline constexpr const char *set_pre_ins = R"doc(Add ``ins_pre_comes`` to the predecessors of ``ins``.

The set ``pre_ins`` is created when absent.

Parameters
----------
ins : INSTRUCTION
    The instruction that comes later.
ins_pre_comes : INSTRUCTION
    The one before it.

Examples
--------
>>> from tarvix.circuit import INSTRUCTION, set_pre_ins
>>> a, b = INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)
>>> set_pre_ins(b, a)
>>> b.pre_ins
{M(0)}
)doc";

// The function name is spelled `forwared_dag_circuit` here, in its own example and in the
// `print_circuit_dag` import; keep all of these identical, because the examples import the
// function under this spelling.
inline constexpr const char *forwared_dag_circuit_sig = "def forwared_dag_circuit(circ: Circuit) -> None";
// With M on qubit 0 followed by B on qubits 0 and 1, the next instruction on qubit 0 after M is B,
// so `a.nxt_ins` becomes `{B(0,1)}`; B has no successor and gets no printed link.
inline constexpr const char *forwared_dag_circuit = R"doc(Link every instruction to its direct successors per qubit.

For each instruction of ``circ.ins``, the next instruction on each of its
qubits is added to its ``nxt_ins``. Only the printers read the links.

Parameters
----------
circ : Circuit

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION, forwared_dag_circuit
>>> a, b = INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)
>>> forwared_dag_circuit(Circuit([a, b]))
>>> a.nxt_ins
{B(0,1)}
)doc";

// Same shape as the forward signature; the two together build the links that `print_circuit_dag`
// prints.
inline constexpr const char *backward_dag_circuit_sig = "def backward_dag_circuit(circ: Circuit) -> None";
// The same two-instruction circuit as the forward example, read from the other end: the previous
// instruction on qubit 0 before B is M.
inline constexpr const char *backward_dag_circuit = R"doc(Link every instruction to its direct predecessors per qubit.

For each instruction of ``circ.ins``, the previous instruction on each of its
qubits is added to its ``pre_ins``.

Parameters
----------
circ : Circuit

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION, backward_dag_circuit
>>> a, b = INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)
>>> backward_dag_circuit(Circuit([a, b]))
>>> b.pre_ins
{M(0)}
)doc";

// The expected repr `Circuit([X(0), CZ(0,1)])` puts a comma and a space between instructions,
// while each instruction's own text form has no spaces; both conventions show in this one line.
inline constexpr const char *Circuit = R"doc(A circuit: the caller's list of instructions, in program order.

Parameters
----------
ins : list of INSTRUCTION
    Kept as ``ins`` itself, not copied: the circuit operations annotate its
    instructions in place.

Notes
-----
``len(circ)``, ``iter(circ)`` and ``circ[i]`` read ``circ.ins`` at the time of
the call: they are ``len(circ.ins)``, ``iter(circ.ins)`` and ``circ.ins[i]``, so
an ``ins`` that is not a list answers with its own protocols, and one without
them raises TypeError. ``semi_apply`` adds ``MGates``, ``all_qubits`` and, with
a "PIN" instruction, ``pin_pos`` and ``pin_gate``; ``get_measurement_info`` adds
``measure_info``. The repr lists the instructions, shortened past a few dozen
with their count.

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION
>>> circ = Circuit([INSTRUCTION("X", 0), INSTRUCTION("CZ", 0, 1)])
>>> circ
Circuit([X(0), CZ(0,1)])
>>> len(circ), circ[1], [ins.nm for ins in circ]
(2, CZ(0,1), ['X', 'CZ'])
)doc";
// The parameter is typed as a list even though the docstring says other sequence-like objects
// answer through their own protocols.
inline constexpr const char *Circuit_init_sig = "def __init__(self, ins: list[INSTRUCTION]) -> None";
// Stresses that the list is the same object, which is why later steps' annotations are visible
// through the caller's own list.
inline constexpr const char *Circuit_init = "Keep the instruction list ``ins`` (the same object).";
// Each dunder below gets a docstring that names its delegate expression rather than describing a
// behaviour of its own.
inline constexpr const char *Circuit_len_sig = "def __len__(self) -> int";
inline constexpr const char *Circuit_len = "``len(self.ins)``.";
inline constexpr const char *Circuit_iter_sig = "def __iter__(self) -> collections.abc.Iterator[INSTRUCTION]";
inline constexpr const char *Circuit_iter = "``iter(self.ins)``.";
// Two signature texts describe the integer-like and slice forms of `__getitem__`, returning one
// instruction or a list of them; the single `Circuit_getitem` docstring covers both.
inline constexpr const char *Circuit_getitem_sig = "def __getitem__(self, index: typing.SupportsIndex) -> INSTRUCTION";
inline constexpr const char *Circuit_getitem_slice_sig = "def __getitem__(self, index: slice) -> list[INSTRUCTION]";
inline constexpr const char *Circuit_getitem = "``self.ins[index]``.";
inline constexpr const char *Circuit_repr_sig = "def __repr__(self) -> str";
// The doubled backticks mark the example text as a literal in rendered docs; the exact cut-off
// count is left vague in the text.
inline constexpr const char *Circuit_repr =
    "``Circuit([X(0), CZ(0,1)])``; past a few dozen instructions the list is cut and ends with their count.";
// Written as a method on `self` and returning `Circuit`, so calls can be chained, as the example
// does with `.measure_info`.
inline constexpr const char *get_measurement_info_sig = "def get_measurement_info(self) -> Circuit";
// Worked example: the setup pulse width is 20, so ASAP puts X(0) at 0 and M(0) at 20 on the same
// qubit, giving `[[20, 0]]` (position 20, qubit 0).
inline constexpr const char *get_measurement_info = R"doc(List the position and qubit of every measurement.

Sets ``measure_info`` to ``[[pos, int(qubits[0])], ...]`` for the
instructions of ``MGates`` (set by ``semi_apply``), in circuit order.

Returns
-------
Circuit
    The circuit itself.

Raises
------
AttributeError
    If the rules were not applied (no ``MGates``) or the circuit is not scheduled (no ``pos``).

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import ASAP
>>> circ = ASAP(semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("M", 0)]), rules, info))
>>> circ.get_measurement_info().measure_info
[[20, 0]]
)doc";

// `rules` is typed as a union of the two rule classes, and the qubit information uses the named
// type `tarvix.types.QubitsInfo`; both names must be valid in a Python signature.
inline constexpr const char *semi_apply_sig =
    "def semi_apply(circ: Circuit, rules: collections.abc.Mapping[str, tarvix.rule.RULE | tarvix.rule.RULE_COMP], "
    "qubits_info: tarvix.types.QubitsInfo) -> Circuit";
inline constexpr const char *semi_apply =
    R"doc(Apply the rules to every instruction of the circuit.

For each instruction, ``rules[ins.nm]`` and the qubit key
``to_xqubits(ins.qubits)`` select the rule (``get_rule``); the rule's
``semi_apply(qubits_info[key], **ins.kwds)`` gives the instruction's ``dur`` and
``lts``. "B" and "PIN" get an empty qubit information and, written without
qubits, block every qubit of the circuit; "PIN" also sets ``circ.pin_pos`` (its
keyword "tm") and ``circ.pin_gate``; "M" instructions are listed in
``circ.MGates``.

Parameters
----------
circ : Circuit
    The circuit; its instructions are annotated in place.
rules : mapping of str to RULE or RULE_COMP
    Gate name -> rule; every gate name of the circuit needs one.
qubits_info : mapping of str to mapping
    Qubit key ("0", "0x1") -> line marker -> ``{"nm", "pdt", "cp"}``.

Returns
-------
Circuit
    ``circ``.

Raises
------
KeyError
    Naming a missing gate name, qubit key, line marker or calibration key.
AssertionError
    "The rule is None" when a composite rule has no rule for the qubit key.

Notes
-----
Stops at the first failure: earlier instructions keep their new ``dur`` and
``lts``; ``MGates`` and ``all_qubits`` are not set.

Repeated gates share their work while no Python code can run: as long as the
instructions, rules, wills and qubit information are the library's own types
and plain containers of numbers and texts (no Python subclass or override, no
custom mapping or number), the first application of a gate name to a qubit key
(with the same keywords, compared by type and value) serves the later ones as a
copy: new dicts and lists holding the same keys, in the same order, and the
same values. The first instruction that could run Python code ends the sharing
for the rest of the call. Before Python 3.12, where the cycle collector can run
at any allocation, its automatic collections are run by the call itself
between instructions meanwhile; one that finds anything to collect, or finds
callbacks in ``gc.callbacks``, also ends the sharing. A collector disabled by
the caller stays disabled and untouched.

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP
    R"doc(>>> circ = Circuit([INSTRUCTION("X", 0), INSTRUCTION("VZ", 0), INSTRUCTION("X", 0, amp=0.25)])
>>> semi_apply(circ, rules, info) is circ
True
>>> [ins.dur for ins in circ]
[20, 0, 20]
>>> circ[2].lts["q0_xy"][0][0]["amp"]
0.25
)doc";

// Takes and returns a plain list instead of a `Circuit`; the rule mapping type is the same union
// as for `semi_apply`.
inline constexpr const char *semi_apply_simple_sig =
    "def semi_apply_simple(inss: list[INSTRUCTION], rules: collections.abc.Mapping[str, tarvix.rule.RULE | "
    "tarvix.rule.RULE_COMP], qubits_info: tarvix.types.QubitsInfo) -> list[INSTRUCTION]";
// The Raises section refers back to `semi_apply` rather than listing the errors again; a change to
// the errors there also changes this function's documented contract.
inline constexpr const char *semi_apply_simple = R"doc(Apply the rules to a plain list of instructions.

As ``semi_apply`` without a circuit: only "B" is special (empty qubit
information); nothing blocks, pins or collects measurements. Repeated gates
share their work as in ``semi_apply``.

Parameters
----------
inss : list of INSTRUCTION
rules : mapping of str to RULE or RULE_COMP
qubits_info : mapping of str to mapping

Returns
-------
list of INSTRUCTION
    ``inss``.

Raises
------
KeyError, AssertionError
    As ``semi_apply``.

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import semi_apply_simple
>>> [ins.dur for ins in semi_apply_simple([INSTRUCTION("X", 0)], rules, info)]
[20]
)doc";

// The Python name is `_ASAP`, with a leading underscore, while the constant is called `ASAP_core`;
// the signature text, not the constant's name, sets the name shown in stubs.
inline constexpr const char *ASAP_core_sig = "def _ASAP(circ: Circuit) -> float";
// Two 20-wide X gates on qubit 0 cannot overlap, so they start at 0 and 20 and the schedule ends
// at 40.
inline constexpr const char *ASAP_core = R"doc(Raw as-soon-as-possible schedule from time 0.

Every instruction starts when all its qubits are free; sets ``pos`` of every
instruction. Pulse descriptions are not touched.

Returns
-------
float
    The end of the schedule (0 for an empty circuit).

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import _ASAP
>>> circ = semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("X", 0)]), rules, info)
>>> _ASAP(circ), [ins.pos for ins in circ]
(40, [0, 20])
)doc";

// Paired with `_ASAP`: it also returns a float, here the start of the schedule rather than its
// end.
inline constexpr const char *ALAP_core_sig = "def _ALAP(circ: Circuit) -> float";
// Walking backwards, the last X must end at 0 and so starts at -20; the first starts at -40, which
// is the returned start of the schedule.
inline constexpr const char *ALAP_core = R"doc(Raw as-late-as-possible schedule ending at time 0.

Walks the circuit backwards; sets ``pos`` of every instruction (negative
times). Pulse descriptions are not touched.

Returns
-------
float
    The start of the schedule, at most 0 (0 for an empty circuit).

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import _ALAP
>>> circ = semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("X", 0)]), rules, info)
>>> _ALAP(circ), [ins.pos for ins in circ]
(-40, [-40, -20])
)doc";

// Returns None; the shift is written only into each instruction's `pos`.
inline constexpr const char *shift_circ_sig = "def shift_circ(circ: Circuit, t: float) -> None";
// A worked shift: 10 + 5 = 15. The example sets `pos` by hand, since an unscheduled instruction
// has no `pos`.
inline constexpr const char *shift_circ = R"doc(Add ``t`` to the ``pos`` of every instruction.

Parameters
----------
circ : Circuit
    A scheduled circuit.
t : float
    The shift.

Raises
------
AttributeError
    If an instruction has no ``pos``.

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION, shift_circ
>>> ins = INSTRUCTION("X", 0)
>>> ins.pos = 10
>>> shift_circ(Circuit([ins]), 5)
>>> ins.pos
15
)doc";

// Both bounds default to None, and `ASAP` uses them in order: start, then end, then the pin
// position.
inline constexpr const char *ASAP_sig =
    "def ASAP(circ: Circuit, st_pos: float | None = None, ed_pos: float | None = None) -> Circuit";
// The raw positions 0 and 20 shift by 100 to 100 and 120. Because the setup's pulse description
// starts at `pos` 0, the collected pulses show the same absolute times once the positions have
// been added.
inline constexpr const char *ASAP = R"doc(Schedule as soon as possible and place the pulse descriptions.

The raw schedule (``_ASAP``) is moved to start at ``st_pos``, else to end at
``ed_pos``, else so that the "PIN" instruction starts at ``circ.pin_pos``;
then each instruction's ``pos`` is added to its pulse descriptions
(``flush_gate_pos_to_pds``).

Parameters
----------
circ : Circuit
    A circuit whose rules were applied (``semi_apply``).
st_pos : float or None, optional
    Desired start of the schedule; None for none (0 takes effect).
ed_pos : float or None, optional
    Desired end of the schedule, used when ``st_pos`` is None.

Returns
-------
Circuit
    ``circ``.

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import ASAP, collect_pdc
>>> circ = semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("X", 0)]), rules, info)
>>> [ins.pos for ins in ASAP(circ, st_pos=100)]
[100, 120]
>>> [pd["pos"] for pd in collect_pdc(circ)["q0_xy"]]
[100, 120]
)doc";

// Same signature as `ASAP`, but the pin fallback is not listed for it in its docstring.
inline constexpr const char *ALAP_sig =
    "def ALAP(circ: Circuit, st_pos: float | None = None, ed_pos: float | None = None) -> Circuit";
// The raw ALAP positions are -40 and -20 and the schedule ends at 0; moving that end to 100 adds
// 100, giving 60 and 80.
inline constexpr const char *ALAP = R"doc(Schedule as late as possible and place the pulse descriptions.

The raw schedule (``_ALAP``) is moved to start at ``st_pos``, else to end at
``ed_pos``; then the positions are added to the pulse descriptions.

Parameters
----------
circ : Circuit
    A circuit whose rules were applied.
st_pos : float or None, optional
    Desired start of the schedule; None for none.
ed_pos : float or None, optional
    Desired end, used when ``st_pos`` is None.

Returns
-------
Circuit
    ``circ``.

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import ALAP
>>> circ = semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("X", 0)]), rules, info)
>>> [ins.pos for ins in ALAP(circ, ed_pos=100)]
[60, 80]
)doc";

// Returns None and works only by mutating the pulse descriptions.
inline constexpr const char *flush_gate_pos_to_pds_sig = "def flush_gate_pos_to_pds(circ: Circuit) -> None";
// The setup pulse starts at `pos` 0 and the instruction's `pos` is set to 7, so the description
// reads 0 + 7 = 7; running it a second time would give 14.
inline constexpr const char *flush_gate_pos_to_pds = R"doc(Make the pulse positions absolute.

Adds each instruction's ``pos`` to the "pos" of every pulse description of its
``lts``, in place. ``ASAP`` and ``ALAP`` call it last; calling it again shifts
the pulses again.

Parameters
----------
circ : Circuit
    A scheduled circuit.

Raises
------
AttributeError
    If an instruction has no ``pos``, or no line tracks (``lts`` is None).

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import flush_gate_pos_to_pds
>>> circ = semi_apply(Circuit([INSTRUCTION("X", 0)]), rules, info)
>>> circ[0].pos = 7
>>> flush_gate_pos_to_pds(circ)
>>> circ[0].lts["q0_xy"][0][0]["pos"]
7
)doc";

// The return type uses the named `tarvix.types.PulseCollection`, which the docstring describes as
// a dict from line name to list.
inline constexpr const char *collect_pdc_sig = "def collect_pdc(circ: Circuit) -> tarvix.types.PulseCollection";
// X runs from 0 to 20 with vz 0; the VZ gate follows at 20 and carries 0.3, the setup's
// calibration value `vz`. Because the returned descriptions are the same objects, editing them
// edits the instructions' `lts`.
inline constexpr const char *collect_pdc = R"doc(Gather the pulse descriptions of all instructions per line.

Parameters
----------
circ : Circuit
    A circuit whose rules were applied.

Returns
-------
dict of str to list
    Line name -> the line's pulse descriptions, instruction by instruction and
    track by track: the same objects as in the instructions' ``lts``, not copies.

Raises
------
AttributeError
    If an instruction has no line tracks (``lts`` is None).

Examples
--------
)doc" TARVIX_CIRCUIT_SETUP R"doc(>>> from tarvix.circuit import ASAP, collect_pdc
>>> circ = ASAP(semi_apply(Circuit([INSTRUCTION("X", 0), INSTRUCTION("VZ", 0)]), rules, info))
>>> [(pd["pos"], pd["vz"]) for pd in collect_pdc(circ)["q0_xy"]]
[(0, 0), (20, 0.3)]
)doc";

// A printing helper that returns None; its output goes to standard output, which is what the
// doctest compares.
inline constexpr const char *print_circuit_sig = "def print_circuit(circ: Circuit) -> None";
// Unlike the `Circuit` repr, the printed list has no space after each comma; the expected output
// has to keep that exact form.
inline constexpr const char *print_circuit = R"doc(Print the instructions on one line: ``[ins,ins,...]``.

Parameters
----------
circ : Circuit

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION, print_circuit
>>> print_circuit(Circuit([INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)]))
[M(0),B(0,1)]
)doc";

// Meant to be called after both link-building functions; unlinked instructions print an empty
// `set()` instead of failing.
inline constexpr const char *print_circuit_dag_sig = "def print_circuit_dag(circ: Circuit) -> None";
// The two spaces after `after:` and `before:` are part of the printed output, and doctest compares
// them exactly. The example calls both link builders first, so each line shows one direction
// filled and one empty.
inline constexpr const char *print_circuit_dag = R"doc(Print each instruction with its successors and predecessors.

One line per instruction, ``ins after:  {...} before:  {...}``, between the
lines "[" and "]"; an absent link set prints as ``set()``.

Parameters
----------
circ : Circuit

Examples
--------
>>> from tarvix.circuit import (Circuit, INSTRUCTION, backward_dag_circuit,
...                             forwared_dag_circuit, print_circuit_dag)
>>> circ = Circuit([INSTRUCTION("M", 0), INSTRUCTION("B", 0, 1)])
>>> forwared_dag_circuit(circ); backward_dag_circuit(circ)
>>> print_circuit_dag(circ)
[
M(0) after:  {B(0,1)} before:  set()
B(0,1) after:  set() before:  {M(0)}
]
)doc";

// Same shape as `print_circuit_dag`; the variant differs only in the text form it writes.
inline constexpr const char *print_circuit_dag_strid_sig = "def print_circuit_dag_strid(circ: Circuit) -> None";
// Only the empty circuit appears in the example, because identity tags differ between runs; the
// bracket lines alone are reproducible.
inline constexpr const char *print_circuit_dag_strid = R"doc(As ``print_circuit_dag``, with identity tags.

Each instruction and each of its links is written with ``strid()``; the links
are joined by "," without brackets, and an empty set prints as nothing.

Parameters
----------
circ : Circuit

Examples
--------
>>> from tarvix.circuit import Circuit, INSTRUCTION, print_circuit_dag_strid
>>> print_circuit_dag_strid(Circuit([]))
[
]
)doc";

#undef TARVIX_CIRCUIT_SETUP

}  // namespace tarvix::docs::circuit
