# What nanobind's stubgen cannot read from the built modules, in its pattern-file form
# (a regular expression for the qualified name, then the lines that replace the object).
# The signatures of functions and methods bound with m.def/.def are their nb::sig texts;
# this file adds the instance attributes (they live in each object's __dict__) and the
# methods and functions bound as plain C methods (METH_FASTCALL), which carry only a
# __text_signature__ without types. Used by nanobind_add_stub (CMakeLists.txt) and by
# tools/check-types.

^tarvix\.intentor\.Intentor\.__prefix__$:
    \from typing import Any
    kw: dict[str, Any]
    """The construction keywords: they override the template and ``will`` in every pulse description."""

^tarvix\.intentor\.Intentor\.get_pd$:
    \from typing import Any
    \from tarvix.types import Calibration, PulseDescription, PulseDescriptionLike
    def get_pd(self, pdt: PulseDescriptionLike, cp: Calibration = {}, **kwds: Any) -> PulseDescription:
        \doc

^tarvix\.(intentor\.Intentor|gatebook\.\w+)\.will$:
    \from tarvix.types import Calibration, PulseDescription
    def will(self, w: PulseDescription, cp: Calibration) -> None:
        \doc

^tarvix\.\w+\.\w+\.__reduce__$:
    \from typing import Any
    def __reduce__(self) -> tuple[Any, ...]: ...

^tarvix\.\w+\.\w+\.__getstate__$:
    \from typing import Any
    def __getstate__(self) -> dict[str, Any]: ...

^tarvix\.\w+\.\w+\.__setstate__$:
    \from typing import Any
    def __setstate__(self, state: dict[str, Any], /) -> None: ...

^tarvix\.\w+\.\w+\.__copy__$:
    \from typing_extensions import Self
    def __copy__(self) -> Self: ...

^tarvix\.rule\._plain_api$:
    \from typing import Any
    _plain_api: Any
    """A capsule: what the circuit module uses to apply rules without Python code running."""

^tarvix\.\w+\._reconstruct$:
    \from typing import Any
    def _reconstruct(cls: type, /) -> Any:
        \doc

^tarvix\.gatebook\.(pi_gate|pi2gate|pi12_gate|pi23_gate)$:
    \from tarvix.types import Calibration, PulseDescription
    def \1(w: PulseDescription, cp: Calibration) -> None:
        \doc

^tarvix\.rule\.RULE\.__prefix__$:
    \from collections.abc import Sequence
    \from typing import Any
    \from tarvix.intentor import Intentor
    line_tracks: dict[str, Sequence[Sequence[Intentor]]]
    """Line marker -> its tracks of pulse wills, in the order of the constructor's keywords."""
    kwds: dict[str, Any]
    """The rule options: the constructor's keywords whose names begin with "_"."""
    _align: str
    """How the tracks are aligned: "left", "right" or "center"."""

^tarvix\.rule\.RULE\.semi_apply$:
    \from typing import Any
    \from tarvix.types import LineTracks, QubitInfo
    def semi_apply(self, its_qubit_info: QubitInfo, **targeted_kwds: Any) -> tuple[float, LineTracks]:
        \doc

^tarvix\.rule\.RULE_COMP\.__prefix__$:
    \from typing import Any
    complex_list: list[Any]
    """The list of ``[qubit description, rule]`` pairs given to the constructor (the same object)."""
    complex_dict: dict[str, RULE]
    """Qubit key -> rule."""
    default_rule: RULE | None
    """The rule of the qubit keys not in ``complex_dict`` (set by a "*" entry), or None."""
    number_of_qubits_sanity: int | None
    """The qubit count every entry must have, fixed by the first entry other than "*", or None."""

^tarvix\.scoreline\.Scoreline\.__prefix__$:
    \from typing import Any
    \from tarvix.types import PulseDescription
    pds: list[PulseDescription]
    """The line's pulse descriptions: the caller's list, shared."""
    start: float
    """Time of the first sample (s)."""
    stop: float
    """End of the sampled interval, excluded (s)."""
    sample_rate: float
    """Samples per second; absent until ``sample`` is given a rate."""
    li: dict[str, Any]
    """The line information of the latest ``sample`` call; absent before it."""

^tarvix\.circuit\.INSTRUCTION\.__prefix__$:
    \from typing import Any
    \from tarvix.types import LineTracks
    nm: str
    """Gate name: the key of its rule. "B", "PIN" and "M" are handled specially."""
    dur: float
    """Duration of the gate (0 until the rules are applied)."""
    qubits: tuple[int, ...]
    """The qubits the gate acts on, in the order given."""
    kwds: dict[str, Any]
    """The targeted keywords (keyword paths such as ``d__amp``)."""
    lts: LineTracks | None
    """Line name -> tracks of pulse descriptions; None until the rules are applied."""
    pos: float
    """Start time on the schedule; absent until scheduled."""
    nxt_ins: set[INSTRUCTION]
    """Instructions that directly follow this one on a shared qubit; absent until linked."""
    pre_ins: set[INSTRUCTION]
    """Instructions that directly precede this one on a shared qubit; absent until linked."""

^tarvix\.circuit\.Circuit\.__prefix__$:
    ins: list[INSTRUCTION]
    """The instructions in program order: the caller's list, not a copy."""
    MGates: list[INSTRUCTION]
    """The measurements ("M"), in circuit order; set by ``semi_apply``."""
    all_qubits: set[int]
    """Every qubit named by an instruction; set by ``semi_apply``."""
    pin_pos: float
    """Start time of the "PIN" instruction (its ``tm``); set by ``semi_apply`` when there is one."""
    pin_gate: INSTRUCTION
    """The "PIN" instruction; set with ``pin_pos``."""
    measure_info: list[list[float]]
    """``[position, qubit]`` per measurement; set by ``get_measurement_info``."""

^tarvix\.intentor\._rebuild$:
    def _rebuild(cls: type[Intentor], /) -> Intentor:
        \doc

^tarvix\.wavesmith\.shapeTable$:
    \from collections.abc import Callable
    \from typing import Any
    shapeTable: dict[str, Callable[..., Any]]
    """Shape key -> envelope or edge function: what the sampler's "shape" and "edge_shape" texts name.

    For reading: changing it does not change what the sampler computes."""
