"""Find the mistakes in a circuit before it runs on an experiment.

`check_circuit` reads a circuit together with its ``rules`` and ``qubits_info``
(and, optionally, the line information the lines will be sampled with) and
returns a list of `Finding` records. It can be called on a freshly built circuit,
after `tarvix.circuit.semi_apply`, or after scheduling; the more the circuit has
been through, the more it can check. It never changes the circuit, the rules or
the qubit information.

What it reports:

* gates without a rule, composite rules without an entry for the instruction's
  qubits (saying so when only the reversed pair has one), qubit keys missing
  from ``qubits_info``, rule markers missing from the qubit information, pulse
  wills given as classes, pulse wills that fail on the line's calibration;
* keyword paths (``d__0__1__amp``) that address no marker, track or pulse of the
  instruction's rule, keywords that set a key that neither the template has nor
  anything reads (``ampp``), each with a "did you mean"; keywords that override
  a more specific keyword given before them;
* pulse descriptions that lack a key the sampler requires, or name an unknown
  shape; NaN or infinite numbers; negative widths or plateaus;
* after scheduling: pulses that start before the first sample or end after the
  last sample of their line (with ``line_info``), a schedule lying before time
  0 (``ALAP`` without ``st_pos``/``ed_pos``), overlapping pulses on one line,
  pulse positions that do not match their instruction (scheduled twice);
* as information: lines whose pulse descriptions carry a virtual Z phase
  (``"vz"``), which the sampler does not apply.

Findings that repeat (the same mistake on many instructions or pulses) are
reported once, with the first place and the count.
"""

from __future__ import annotations

import difflib
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    from tarvix.circuit import INSTRUCTION, Circuit
    from tarvix.types import LineInfo, QubitsInfo

__all__ = ["SEVERITIES", "CircuitCheckError", "Finding", "check_circuit"]

#: Severities, from the mildest to the gravest.
SEVERITIES = ("info", "warning", "error")
_RANK = {s: i for i, s in enumerate(SEVERITIES)}

# Keys of a pulse description that the sampler or a shape reads.
_SAMPLER_KEYS = (
    "pos",
    "width",
    "plateau",
    "amp",
    "shape",
    "edge_shape",
    "freq",
    "phase",
    "phase1",
    "amp_scale",
    "drag_scale",
    "drag_list",
    "drag_detuning",
    "scale_a",
    "scale_b",
    "left_scale",
    "right_scale",
    "epsilon",
)
# Keys written by the wills and carried for later stages.
_CARRIED_KEYS = ("vz", "phase_offs")
_KNOWN_KEYS = frozenset(_SAMPLER_KEYS + _CARRIED_KEYS)
# What the sampler requires of a pulse and of a bias step ("pos" is set by the rules).
_PULSE_REQUIRED = ("width", "plateau", "amp", "shape", "freq", "phase", "phase1")
_STEP_REQUIRED = ("width", "plateau", "amp")
_LINE_REQUIRED = ("N", "srate", "offset_global")
_BLOCKING = ("B", "PIN")
# What the checks of one pulse description look at.
_WATCHED = ("pos", "width", "plateau", "amp", "vz", "shape", "edge_shape")


@dataclass(frozen=True)
class Finding:
    """One thing `check_circuit` found.

    Attributes
    ----------
    severity : str
        ``"error"`` (the circuit fails to compile or sample, or plays something
        else than written), ``"warning"`` (very likely a mistake) or ``"info"``.
    instruction : str or None
        Text form of the instruction concerned (the first one, when the finding
        repeats), e.g. ``"CZ(1,0)"``; None for findings about the whole circuit.
    line : str or None
        Line name or line marker concerned, if any.
    message : str
        What is wrong and, where it can tell, what was probably meant.
    index : int or None
        Position of that instruction in the circuit's instruction list.
    code : str
        A short fixed name of the kind of finding (``"unknown-marker"``,
        ``"pulse-overlap"``, ...), for filtering.
    """

    severity: str
    instruction: str | None
    line: str | None
    message: str
    index: int | None = None
    code: str = ""

    def __str__(self) -> str:
        where = []
        if self.index is not None:
            where.append(f"#{self.index}" if self.instruction is None else f"#{self.index} {self.instruction}")
        elif self.instruction is not None:
            where.append(self.instruction)
        if self.line is not None:
            where.append(f"[{self.line}]")
        head = f"{self.severity} {self.code}" if self.code else self.severity
        return f"{head}: {' '.join(where)}: {self.message}" if where else f"{head}: {self.message}"


class CircuitCheckError(ValueError):
    """Raised by ``check_circuit(..., raise_on=...)``: every finding at or above the severity.

    The findings are in ``findings`` (a tuple of `Finding`); the message lists them, one a line.
    """

    findings: tuple[Finding, ...]

    def __init__(self, findings: Iterable[Finding]) -> None:
        self.findings = tuple(findings)
        lines = [f"{len(self.findings)} problem(s) found in the circuit:"]
        lines += [f"  {f}" for f in self.findings]
        super().__init__("\n".join(lines))


# ---------------------------------------------------------------- helpers


def _text(o, limit=80):
    """str(o), shortened; never raises."""
    try:
        s = str(o)
    except Exception:
        s = f"<{type(o).__name__}>"
    return s if len(s) <= limit else s[: limit - 3] + "..."


def _keys_text(keys, limit=12):
    keys = [_text(k, 40) for k in keys]
    if not keys:
        return "nothing"
    if len(keys) > limit:
        return ", ".join(keys[:limit]) + f", ... ({len(keys)} in all)"
    return ", ".join(keys)


def _did_you_mean(word, candidates, fmt="{}"):
    if not isinstance(word, str):
        return ""
    close = difflib.get_close_matches(word, [c for c in candidates if isinstance(c, str)], n=3, cutoff=0.6)
    if not close:
        return ""
    return "; did you mean " + " or ".join(repr(fmt.format(c)) for c in close) + "?"


_ZERO = 0


def _is_number(v):
    t = type(v)
    if t is float or t is int:
        return True
    return isinstance(v, (int, float, complex)) and not isinstance(v, bool)


def _finite(v):
    """False for NaN or infinite real or complex numbers (numpy scalars included)."""
    t = type(v)
    if t is float:
        return v - v == 0.0
    if t is int or t is bool or t is str:
        return True
    try:
        if isinstance(v, complex) or hasattr(v, "imag"):
            c = complex(v)
            return math.isfinite(c.real) and math.isfinite(c.imag)
        if isinstance(v, float) or hasattr(v, "__float__"):
            return math.isfinite(float(v))
    except Exception:
        return True
    return True


def _as_float(v):
    if type(v) is float:
        return v
    try:
        return float(v)
    except Exception:
        return None


def _pieces(key):
    return [p for p in key.split("__") if p]


def _plural(n, word, verb=None):
    """'1 pulse starts', '2 pulses start'."""
    text = f"{n} {word}" if n == 1 else f"{n} {word}s"
    if verb:
        text += f" {verb}s" if n == 1 else f" {verb}"
    return text


# ---------------------------------------------------------------- the structure of one rule application


class _Pulse:
    """One pulse will of a rule at one place: marker, track, index; what it makes."""

    __slots__ = ("marker", "line", "track", "index", "will", "keys", "base")

    def __init__(self, marker, line, track, index, will):
        self.marker, self.line, self.track, self.index, self.will = marker, line, track, index, will
        self.keys = None  # keys of the pulse description the will makes without keywords
        self.base = None  # that pulse description

    def where(self):
        return f"pulse {self.index} of track {self.track} on marker '{self.marker}'"


class _Analysis:
    """What checking one (gate, qubits, keyword names) gives; shared by the instructions alike."""

    __slots__ = ("findings", "pulses", "reached", "lines", "ok")

    def __init__(self):
        self.findings = []  # (severity, code, line, message)
        self.pulses = []  # _Pulse
        self.reached = {}  # keyword -> (list of _Pulse, name at the pulse)
        self.lines = {}  # marker -> line name
        self.ok = False  # the rule application would succeed


class _Checker:
    def __init__(self, rules, qubits_info, line_info):
        from tarvix import vizar, wavesmith

        self.rules, self.qubits_info, self.line_info = rules, qubits_info, line_info
        self.to_xqubits, self.isit = vizar.to_xqubits, vizar.isit
        self.shapes = wavesmith.shapeTable
        self.cache = {}
        self.base_cache = {}  # (id(will), id(pdt), id(cp)) -> (pd or None, error finding or None)
        self.out = {}  # (severity, code, line, message) -> [Finding, count]

    # -- recording

    def add(self, severity, code, line, message, index=None, ins=None, count=1):
        key = (severity, code, line, message)
        have = self.out.get(key)
        if have is not None:
            have[1] += count
            return
        text = None if ins is None else _text(ins, 200)
        self.out[key] = [Finding(severity, text, line, message, index, code), count]

    def findings(self):
        res = []
        for f, n in self.out.values():
            if n > 1:
                f = Finding(
                    f.severity, f.instruction, f.line, f"{f.message} ({n} times; the first is shown)", f.index, f.code
                )
            res.append(f)
        res.sort(key=lambda f: (-_RANK[f.severity], f.index if f.index is not None else -1))
        return res

    # -- per (gate name, qubits, keyword names)

    def analyse(self, nm, qubits, kwkeys):
        a = _Analysis()
        F = a.findings
        try:
            r_ = self.rules[nm]
        except (KeyError, TypeError):
            F.append(
                (
                    "error",
                    "no-rule",
                    None,
                    f"no rule for gate {nm!r} (rules has: {_keys_text(self.rules)})"
                    + _did_you_mean(nm, list(self.rules)),
                )
            )
            return a
        try:
            key = self.to_xqubits(qubits)
        except Exception as e:
            F.append(("error", "bad-qubits", None, f"the qubits {_text(qubits)} give no qubit key: {e!r}"))
            return a
        r = self.pick_rule(nm, r_, key, F)
        if r is None:
            return a
        if nm in _BLOCKING:
            info = {}
            if nm == "PIN" and "tm" not in kwkeys:
                F.append(("error", "pin-without-tm", None, "a PIN instruction needs the keyword tm (the pin time)"))
        else:
            info = self.qubit_info(key, F)
            if info is None:
                return a
        try:
            line_tracks = r.line_tracks
            items = list(line_tracks.items())
        except Exception:
            F.append(("error", "bad-rule", None, f"the rule of gate {nm!r} has no mapping of line tracks"))
            return a
        ok = True
        markers = {}
        for marker, tracks in items:
            shape, fine = self.marker(nm, key, info, marker, tracks, a)
            ok = ok and fine
            if shape is not None:
                markers[marker] = shape
        self.keywords(nm, kwkeys, markers, a)
        self.required(a)
        a.ok = ok
        return a

    def pick_rule(self, nm, r_, key, F):
        isit = self.isit
        if isit(r_, "RULE_COMP"):
            table = getattr(r_, "complex_dict", {})
            r = table.get(key)
            if r is None:
                r = getattr(r_, "default_rule", None)
            if r is None:
                msg = f"the composite rule of gate {nm!r} has no entry for the qubits '{key}' and no default ('*')"
                rev = "x".join(reversed(key.split("x")))
                if rev != key and rev in table:
                    msg += (
                        f"; it has one for the reversed pair '{rev}': qubit order matters, swap the qubits "
                        f"or add an entry for '{key}'"
                    )
                else:
                    msg += f" (it has entries for: {_keys_text(table)})"
                F.append(("error", "no-rule-for-qubits", None, msg))
                return None
        elif isit(r_, "RULE"):
            r = r_
        else:
            F.append(
                (
                    "error",
                    "bad-rule",
                    None,
                    f"the rule of gate {nm!r} is a {type(r_).__name__}, neither a RULE nor a RULE_COMP",
                )
            )
            return None
        if not isit(r, "RULE"):
            F.append(
                (
                    "error",
                    "bad-rule",
                    None,
                    f"the composite rule of gate {nm!r} gives a {type(r).__name__} for '{key}', not a RULE",
                )
            )
            return None
        return r

    def qubit_info(self, key, F):
        qi = self.qubits_info
        try:
            return qi[key]
        except (KeyError, TypeError):
            pass
        msg = f"qubits_info has no entry for the qubit key '{key}'"
        rev = "x".join(reversed(key.split("x")))
        try:
            has_rev = rev != key and rev in qi
        except Exception:
            has_rev = False
        if has_rev:
            msg += f"; it has one for the reversed pair '{rev}': qubit order matters"
        else:
            msg += f" (it has: {_keys_text(qi)})" + _did_you_mean(key, list(qi))
        F.append(("error", "no-qubit-info", None, msg))
        return None

    def marker(self, nm, key, info, marker, tracks, a):
        """Checks one marker of a rule.

        Returns (the number of pulses per track, or None when the tracks cannot be
        known; whether rule application would get through it)."""
        F = a.findings
        if not isinstance(marker, str):
            F.append(
                ("error", "bad-marker", None, f"the rule of gate {nm!r} has a marker that is not text: {marker!r}")
            )
            return None, False
        try:
            rec = info[marker]
        except (KeyError, TypeError):
            if nm in _BLOCKING:
                msg = (
                    f"the rule of gate {nm!r} has line tracks (marker '{marker}'), but {nm} gets an empty "
                    f"qubit information: its rule must have no markers"
                )
            else:
                msg = (
                    f"the rule of gate {nm!r} plays on marker '{marker}', which the qubit information of "
                    f"'{key}' does not have (it has: {_keys_text(info)})" + _did_you_mean(marker, list(info))
                )
            F.append(("error", "unknown-marker", marker, msg))
            return None, False
        missing = [k for k in ("nm", "pdt", "cp") if not _has(rec, k)]
        if missing:
            F.append(
                (
                    "error",
                    "bad-line-record",
                    marker,
                    f"the line record of marker '{marker}' of qubit '{key}' lacks {', '.join(missing)} "
                    f"(it has: {_keys_text(_keys(rec))})",
                )
            )
            return None, False
        line, pdt, cp = rec["nm"], rec["pdt"], rec["cp"]
        a.lines[marker] = line
        shape = []
        try:
            tracks = list(tracks)
        except TypeError:
            F.append(("error", "bad-tracks", line, f"the tracks of marker '{marker}' of gate {nm!r} are not a list"))
            return None, False
        ok = True
        for ti, track in enumerate(tracks):
            try:
                track = list(track)
            except TypeError:
                F.append(
                    (
                        "error",
                        "bad-tracks",
                        line,
                        f"track {ti} of marker '{marker}' of gate {nm!r} is a {type(track).__name__}, not a list "
                        "of pulse wills (write d=[[X_p()]])",
                    )
                )
                ok = False
                continue
            shape.append(len(track))
            for j, will in enumerate(track):
                p = _Pulse(marker, line, ti, j, will)
                a.pulses.append(p)
                if not self.will(nm, key, p, pdt, cp, F):
                    ok = False
        return shape, ok

    def will(self, nm, key, p, pdt, cp, F):
        will = p.will
        if isinstance(will, type):
            F.append(
                (
                    "error",
                    "will-is-class",
                    p.line,
                    f"{p.where()} of gate {nm!r} is the class {will.__name__}, not a pulse will: "
                    f"write {will.__name__}()",
                )
            )
            return False
        if not hasattr(will, "get_pd"):
            F.append(
                (
                    "error",
                    "not-a-will",
                    p.line,
                    f"{p.where()} of gate {nm!r} is a {type(will).__name__}, not a pulse will (no get_pd)",
                )
            )
            return False
        ck = (id(will), id(pdt), id(cp))
        got = self.base_cache.get(ck)
        if got is None:
            got = self.base_cache[ck] = (*self.make_base(will, pdt, cp), will, pdt, cp)  # keep them alive meanwhile
        pd, err = got[0], got[1]
        if err is not None:
            F.append(("error", "will-fails", p.line, f"{p.where()} of gate {nm!r} on qubit '{key}': {err}"))
            return False
        p.base = pd
        p.keys = got[2]
        return True

    def make_base(self, will, pdt, cp):
        """The will's pulse description without keywords, its keys; or the failure, as text."""
        wname = type(will).__name__
        try:
            pd = will.get_pd(pdt, cp)
        except KeyError as e:
            k = e.args[0] if e.args else None
            msg = f"{wname} fails with KeyError({k!r})"
            if _has(cp, k) is False:
                msg += f": the calibration has: {_keys_text(_keys(cp))}" + _did_you_mean(k, _keys(cp))
            else:
                msg += " (a key missing from a calibration entry or from the template)"
            return None, msg, None
        except Exception as e:
            return None, f"{wname} fails with {type(e).__name__}: {_text(e, 160)}", None
        try:
            keys = frozenset(pd)
        except Exception:
            return None, f"{wname} made a {type(pd).__name__}, not a pulse description", None
        return pd, None, keys

    @staticmethod
    def required(a):
        """Keys the sampler needs that the pulse descriptions will not have, keywords included."""
        for p in a.pulses:
            if p.keys is None:
                continue
            keys = set(p.keys)
            for pulses, name in a.reached.values():
                if p in pulses:
                    keys.add(name)
            need = _STEP_REQUIRED if "edge_shape" in keys else _PULSE_REQUIRED
            missing = [k for k in need if k not in keys]
            if missing:
                a.findings.append(
                    (
                        "error",
                        "missing-key",
                        p.line,
                        f"the pulse descriptions {type(p.will).__name__} makes on line '{p.line}' lack "
                        f"{', '.join(repr(k) for k in missing)}, which pdc2pulse requires "
                        f"(they have: {_keys_text(sorted(keys, key=str))})",
                    )
                )

    # -- keyword paths

    def keywords(self, nm, kwkeys, markers, a):
        """Which pulses each keyword reaches, under which name; findings for the ones that reach nothing."""
        F = a.findings
        by_place = {}
        for p in a.pulses:
            by_place[(p.marker, p.track, p.index)] = p
        setters = {}  # (pulse place, name) -> list of (keyword, specificity)
        for kw in kwkeys:
            if nm == "PIN" and kw == "tm":
                continue
            if not isinstance(kw, str):
                F.append(("error", "bad-keyword", None, f"the keyword {kw!r} is not text"))
                continue
            pieces = _pieces(kw)
            if not pieces:
                F.append(("error", "bad-keyword", None, f"the keyword {kw!r} has no name"))
                continue
            reached, name, precision, why = self.reach(kw, pieces, markers)
            if why:
                line = a.lines.get(why[1]) if why[1] is not None else None
                F.append(("warning", why[0], line, f"the keyword '{kw}' reaches no pulse: {why[2]}"))
                continue
            pulses = [by_place[pl] for pl in reached if pl in by_place]
            if not pulses:
                F.append(
                    (
                        "warning",
                        "keyword-reaches-nothing",
                        None,
                        f"the keyword '{kw}' reaches no pulse: the rule of gate {nm!r} has none there",
                    )
                )
                continue
            a.reached[kw] = (pulses, name)
            if name in ("pdt", "cp"):
                F.append(
                    (
                        "error",
                        "keyword-clash",
                        None,
                        f"the keyword '{kw}' arrives at the pulse as '{name}', which is a parameter of get_pd",
                    )
                )
                continue
            unknown = [p for p in pulses if p.keys is not None and name not in p.keys and name not in _KNOWN_KEYS]
            if unknown:
                p = unknown[0]
                cands = set(p.keys) | _KNOWN_KEYS
                hint = _did_you_mean(name, cands)
                if hint and name != kw:
                    hint = _did_you_mean(name, cands, fmt=kw[: len(kw) - len(name)] + "{}")
                F.append(
                    (
                        "warning",
                        "unknown-key",
                        p.line,
                        f"the keyword '{kw}' sets '{name}', which the template of line '{p.line}' does not have and "
                        f"nothing reads" + hint,
                    )
                )
            for p in pulses:
                setters.setdefault((p.marker, p.track, p.index, name), []).append((kw, precision))
        for (marker, ti, j, name), given in setters.items():
            for i in range(1, len(given)):
                kw, precision = given[i]
                for kw0, precision0 in given[:i]:
                    if precision < precision0:
                        p = by_place[(marker, ti, j)]
                        F.append(
                            (
                                "warning",
                                "keyword-overridden",
                                p.line,
                                f"the keyword '{kw}' comes after '{kw0}' and replaces it on {p.where()} "
                                f"('{name}'): the later keyword wins, however specific the earlier one",
                            )
                        )
                        break

    @staticmethod
    def reach(kw, pieces, markers):
        """The places (marker, track, pulse) reached by a keyword path, the name there, its specificity.

        Follows the three catch levels of rule application; returns a reason
        (code, marker, text) when the path reaches nothing."""
        if len(pieces) == 1:
            return (
                [(m, t, j) for m, sh in markers.items() for t, n in enumerate(sh) for j in range(n)],
                kw,
                (0, 0),
                None,
            )
        first, rest = pieces[0], pieces[1:]
        if first == "X":
            ms = list(markers)
        elif first in markers:
            ms = [first]
        else:
            hint = _did_you_mean(first, list(markers), fmt="{}__" + "__".join(rest))
            return (
                None,
                None,
                None,
                ("unknown-marker", None, f"the rule has no marker '{first}' (markers: {_keys_text(markers)})" + hint),
            )
        out = []
        name = None
        why = None
        for m in ms:
            sh = markers[m]
            r = rest
            if len(r) == 1:
                out += [(m, t, j) for t, n in enumerate(sh) for j in range(n)]
                name = r[0]
                continue
            if r[0] == "X":
                ts = list(range(len(sh)))
            elif r[0] in [str(t) for t in range(len(sh))]:
                ts = [int(r[0])]
            else:
                if len(ms) == 1:
                    why = (
                        "unknown-track",
                        m,
                        f"marker '{m}' has no track '{r[0]}' (it has {_plural(len(sh), 'track')}"
                        + (f": {', '.join(str(t) for t in range(len(sh)))})" if sh else ")"),
                    )
                continue
            r2 = r[1:]
            for t in ts:
                if len(r2) == 1:
                    out += [(m, t, j) for j in range(sh[t])]
                    name = r2[0]
                    continue
                if r2[0] == "X":
                    js = list(range(sh[t]))
                elif r2[0] in [str(j) for j in range(sh[t])]:
                    js = [int(r2[0])]
                else:
                    if len(ms) == 1 and len(ts) == 1:
                        why = (
                            "unknown-pulse",
                            m,
                            f"track {t} of marker '{m}' has no pulse '{r2[0]}' (it has {_plural(sh[t], 'pulse')})",
                        )
                    continue
                out += [(m, t, j) for j in js]
                name = "__".join(r2[1:])
        targets = pieces[: min(3, len(pieces) - 1)]
        precision = (sum(1 for t in targets if t != "X"), sum(1 for t in targets if t == "X"))
        if not out:
            return None, None, None, why or ("keyword-reaches-nothing", None, "no pulse of the rule matches it")
        return out, name, precision, None

    # -- the circuit

    def run(self, inss):
        applied = scheduled = 0
        unapplied_first = None
        sched_unapplied_first = None
        lines = {}  # line name -> list of (start, end, index, ins, playing)
        vz_lines = {}  # line name -> [count, index, ins]
        have_lines = self.line_info is not None
        min_start = max_end = None
        n = 0
        for idx, ins in enumerate(inss):
            n += 1
            try:
                nm, qubits, kwds = ins.nm, ins.qubits, ins.kwds
            except AttributeError:
                self.add(
                    "error",
                    "not-an-instruction",
                    None,
                    f"element {idx} of the circuit is a {type(ins).__name__}, not an instruction"
                    + (" (a gate factory that was not called?)" if callable(ins) else ""),
                    idx,
                    None,
                )
                continue
            try:
                sig = (nm, qubits, tuple(kwds))
                a = self.cache.get(sig)
            except TypeError:
                sig, a = None, None
            if a is None:
                a = self.analyse(nm, qubits, tuple(kwds))
                if sig is not None:
                    self.cache[sig] = a
            for sev, code, line, msg in a.findings:
                self.add(sev, code, line, msg, idx, ins)
            lts = getattr(ins, "lts", None)
            has_pos = hasattr(ins, "pos")
            if lts is None:
                if unapplied_first is None:
                    unapplied_first = idx
                if has_pos and sched_unapplied_first is None:
                    sched_unapplied_first = idx
                if a.ok:
                    self.predicted(idx, ins, a, kwds, vz_lines)
                continue
            applied += 1
            pos = getattr(ins, "pos", None) if has_pos else None
            if has_pos:
                scheduled += 1
            dur = getattr(ins, "dur", 0)
            self.made(idx, ins, lts, pos, dur, lines, vz_lines)
            if pos is not None:
                fp, fd = _as_float(pos), _as_float(dur)
                if fp is not None and fd is not None:
                    min_start = fp if min_start is None or fp < min_start else min_start
                    max_end = fp + fd if max_end is None or fp + fd > max_end else max_end
        self.circuit_state(n, applied, scheduled, unapplied_first, sched_unapplied_first, inss)
        if scheduled:
            if have_lines:
                self.bounds(lines)
            elif min_start is not None and min_start < 0:
                self.add(
                    "warning",
                    "schedule-before-zero",
                    None,
                    f"the schedule runs from {min_start:.6g} to {max_end:.6g}: it starts before time 0 "
                    + (
                        "and ends at 0, as ALAP does without st_pos or ed_pos; "
                        if max_end is not None and max_end <= 0
                        else ""
                    )
                    + "lines sampled from 0 miss what lies before it (pass st_pos= or ed_pos=)",
                )
            self.overlaps(lines)
        for line, (count, idx, ins) in vz_lines.items():
            self.add(
                "info",
                "vz-carried",
                line,
                f"{_plural(count, 'pulse description', 'carry').replace('carrys', 'carries')} a virtual Z phase "
                "('vz'); pdc2pulse does not apply it: "
                "a later stage must advance the frame phase of the following pulses on this line",
                idx,
                ins,
            )

    def circuit_state(self, n, applied, scheduled, unapplied_first, sched_unapplied_first, inss):
        if n and applied and applied < n:
            self.add(
                "warning",
                "partly-applied",
                None,
                f"{n - applied} of {n} instructions have no line tracks: the rules were not applied to them "
                "(semi_apply stopped early, or instructions were added afterwards)",
                unapplied_first,
                inss[unapplied_first],
            )
        if sched_unapplied_first is not None:
            self.add(
                "error",
                "scheduled-before-rules",
                None,
                "the instruction has a position but no line tracks: it was scheduled before semi_apply "
                "(apply the rules first, then schedule)",
                sched_unapplied_first,
                inss[sched_unapplied_first],
            )
        if applied and scheduled and scheduled < applied:
            self.add("warning", "partly-scheduled", None, f"{applied - scheduled} instructions have no position")

    # -- pulse descriptions

    def predicted(self, idx, ins, a, kwds, vz_lines):
        """Before semi_apply: the will's pulse descriptions and the keyword values."""
        for p in a.pulses:
            if p.base is not None:
                self.values(idx, ins, p.line, p.base)
        for kw, (pulses, name) in a.reached.items():
            v = kwds.get(kw)
            line = pulses[0].line
            if not _finite(v):
                self.add("error", "not-finite", line, f"'{name}' is {v!r} (keyword '{kw}')", idx, ins)
            elif name in ("width", "plateau") and _is_number(v) and v.real < 0:
                self.add("error", "negative-duration", line, f"'{name}' is negative ({v!r}, keyword '{kw}')", idx, ins)
            elif name == "shape":
                self.shape(idx, ins, line, v)
        for p in a.pulses:
            if p.base is not None:
                vz = p.base.get("vz")
                for kw, (pulses, name) in a.reached.items():
                    if name == "vz" and p in pulses:
                        vz = kwds.get(kw)
                if _is_number(vz) and vz != 0:
                    self.vz(vz_lines, p.line, idx, ins)

    def shape(self, idx, ins, line, v):
        if isinstance(v, str):
            if v not in self.shapes:
                self.add(
                    "error",
                    "unknown-shape",
                    line,
                    f"the shape {v!r} is not in shapeTable ({_keys_text(self.shapes)})"
                    + _did_you_mean(v, list(self.shapes)),
                    idx,
                    ins,
                )
        elif not callable(v):
            self.add(
                "error",
                "unknown-shape",
                line,
                f"the shape is a {type(v).__name__}, neither a shapeTable key nor callable",
                idx,
                ins,
            )

    def values(self, idx, ins, line, pd):
        """NaN or infinite numbers, negative durations, the shape of one pulse description.

        Returns the pulse description's (pos, width, plateau, amp, vz), each None when absent."""
        try:
            items = pd.items()
        except Exception:
            self.add(
                "error", "bad-pulse", line, f"a pulse description is a {type(pd).__name__}, not a mapping", idx, ins
            )
            return None
        for k, v in items:
            t = type(v)
            if t is float:
                if v - v == 0.0:
                    continue
            elif t is int or t is str or t is bool:
                continue
            elif _finite(v):
                if k == "drag_list" and isinstance(v, (list, tuple)) and not all(_finite(d) for d in v):
                    self.add("error", "not-finite", line, "'drag_list' holds a NaN or infinite coefficient", idx, ins)
                continue
            self.add("error", "not-finite", line, f"'{k}' is {v!r}", idx, ins)
        get = pd.get
        got = {k: get(k) for k in _WATCHED}
        for k in ("width", "plateau"):
            v = got[k]
            if v is not None and _is_number(v) and v.real < 0:
                self.add(
                    "error",
                    "negative-duration",
                    line,
                    f"'{k}' is negative: the pulse plays nothing (or its shape is cut)",
                    idx,
                    ins,
                )
        e = got["edge_shape"]
        if e is not None:
            if e != "sine_edge":
                self.add(
                    "error",
                    "unknown-shape",
                    line,
                    f"the edge_shape {e!r} is not an edge function (use 'sine_edge')",
                    idx,
                    ins,
                )
        else:
            sh = got["shape"]
            if sh is not None and not (type(sh) is str and sh in self.shapes):
                self.shape(idx, ins, line, sh)
        return got

    def vz(self, vz_lines, line, idx, ins):
        have = vz_lines.get(line)
        if have is None:
            vz_lines[line] = [1, idx, ins]
        else:
            have[0] += 1

    def made(self, idx, ins, lts, pos, dur, lines, vz_lines):
        """After semi_apply: the instruction's pulse descriptions; with a position, their slots."""
        try:
            items = list(lts.items())
        except Exception:
            self.add(
                "error", "bad-line-tracks", None, f"the line tracks are a {type(lts).__name__}, not a mapping", idx, ins
            )
            return
        lo = hi = None
        if pos is not None:
            fp, fd = _as_float(pos), _as_float(dur)
            if fp is not None and fd is not None:
                tol = 1e-9 * max(abs(fp), abs(fp + fd)) + 1e-300
                lo, hi = fp - tol, fp + fd + tol
        for line, tracks in items:
            dest = lines.get(line)
            if dest is None and pos is not None:
                dest = lines[line] = []
            for track in tracks:
                for pd in track:
                    got = self.values(idx, ins, line, pd)
                    if got is None:
                        continue
                    vz = got["vz"]
                    if vz is not None and vz is not _ZERO and _is_number(vz) and vz != 0:
                        self.vz(vz_lines, line, idx, ins)
                    if pos is None:
                        continue
                    st, w, p = _as_float(got["pos"]), _as_float(got["width"]), _as_float(got["plateau"])
                    if st is None or w is None or p is None:
                        continue
                    end = st + w + p
                    if lo is not None and (st < lo or end > hi):
                        self.add(
                            "warning",
                            "pulse-outside-slot",
                            line,
                            "pulse positions lie outside their instruction's scheduled slot: the positions were "
                            "added twice (ASAP/ALAP run again without a fresh semi_apply), or the schedule was "
                            "changed without flush_gate_pos_to_pds",
                            idx,
                            ins,
                        )
                    amp = got["amp"]
                    playing = w + p > 0 and got["edge_shape"] is None and not (amp is not None and amp == 0)
                    dest.append((st, end, idx, ins, playing))

    def bounds(self, lines):
        li_all = self.line_info
        for line, pulses in lines.items():
            try:
                li = li_all[line]
            except (KeyError, TypeError):
                if any(p[4] for p in pulses):
                    self.add(
                        "warning",
                        "no-line-info",
                        line,
                        f"the line plays pulses but line_info has no entry for it (it has: {_keys_text(li_all)})"
                        + _did_you_mean(line, list(li_all)),
                    )
                continue
            missing = [k for k in _LINE_REQUIRED if not _has(li, k)]
            if missing:
                self.add("error", "bad-line-info", line, f"the line information lacks {', '.join(missing)}")
                continue
            first, n, srate = _as_float(li.get("st", 0)), _as_float(li["N"]), _as_float(li["srate"])
            if first is None or n is None or not srate:
                continue
            last = first + n / srate
            tol = 1e-3 / srate
            early = [p for p in pulses if p[4] and p[0] < first - tol]
            late = [p for p in pulses if p[4] and p[1] > last + tol]
            if early:
                p = min(early, key=lambda p: p[0])
                self.add(
                    "error",
                    "pulse-before-grid",
                    line,
                    f"{_plural(len(early), 'pulse', 'start')} before the line's first sample at {first:.6g} "
                    f"(the earliest at {p[0]:.6g}); what lies before it is not sampled",
                    p[2],
                    p[3],
                )
            if late:
                p = max(late, key=lambda p: p[1])
                self.add(
                    "error",
                    "pulse-after-grid",
                    line,
                    f"{_plural(len(late), 'pulse', 'end')} after the line's last sample, at {last:.6g} "
                    f"(the latest at {p[1]:.6g}); what lies after it is cut off",
                    p[2],
                    p[3],
                )

    def overlaps(self, lines):
        for line, pulses in lines.items():
            playing = sorted((p for p in pulses if p[4]), key=lambda p: p[0])
            count, first = 0, None
            end, owner = None, None
            for p in playing:
                if end is not None and p[0] < end - 1e-9 * max(abs(end), abs(p[0])):
                    count += 1
                    if first is None:
                        first = (p, owner, end)
                if end is None or p[1] > end:
                    end, owner = p[1], p
            if count:
                p, o, e = first
                self.add(
                    "warning",
                    "pulse-overlap",
                    line,
                    f"{_plural(count, 'pulse', 'overlap')} an earlier pulse on this line (the sampler adds them); "
                    f"the first starts at {p[0]:.6g}, before the pulse of instruction #{o[2]} ends at {e:.6g}",
                    p[2],
                    p[3],
                )


def _has(m, k):
    """Whether the mapping ``m`` has the key ``k``; None when that cannot be asked."""
    try:
        return k in m
    except Exception:
        return None


def _keys(m):
    try:
        return list(m)
    except Exception:
        return []


def check_circuit(
    circ: Circuit | Sequence[INSTRUCTION],
    rules: Mapping[str, Any],
    qubits_info: QubitsInfo,
    line_info: Mapping[str, LineInfo] | None = None,
    *,
    raise_on: Literal["error", "warning", "info"] | None = None,
) -> list[Finding]:
    """Check a circuit against its rules and qubit information; return what is wrong.

    Works on a circuit as built, after ``semi_apply`` and after ``ASAP``/``ALAP``:
    before ``semi_apply`` the pulse descriptions are predicted from the rules;
    after scheduling, positions are checked against each other and, with
    ``line_info``, against each line's time grid. Nothing passed is changed.

    Parameters
    ----------
    circ : Circuit or list of INSTRUCTION
        The circuit (its ``ins``) or a plain list of instructions.
    rules : dict
        Gate name -> ``RULE`` or ``RULE_COMP``, as given to ``semi_apply``.
    qubits_info : dict
        Qubit key -> line marker -> ``{"nm", "pdt", "cp"}``, as given to ``semi_apply``.
    line_info : dict, optional
        Line name -> line information (``N``, ``srate``, ``offset_global``,
        ``st``), as given to ``pdc2pulse``; enables the checks against the
        lines' time grids.
    raise_on : {"error", "warning", "info"}, optional
        Raise `CircuitCheckError` listing every finding at or above this
        severity, if there is one, instead of returning.

    Returns
    -------
    list of Finding
        Gravest first, then in circuit order. A finding that repeats is reported
        once, at its first place, with the number of times it occurred.

    Raises
    ------
    CircuitCheckError
        With ``raise_on``, when a finding reaches that severity.
    ValueError
        When ``raise_on`` is not one of the severities.

    Examples
    --------
    >>> from tarvix import demo
    >>> from tarvix.circuit import Circuit, instructification
    >>> dev = demo.example_device()
    >>> g = {}
    >>> instructification(["X", "CZ"], g)
    >>> circ = Circuit([g["X"](0, d__0__0__ampp=0.3), g["CZ"](1, 0)])
    >>> found = check_circuit(circ, dev.rules, dev.qubits_info)
    >>> for f in found:
    ...     print(f.severity, f.code, f.index, f.line)
    error no-rule-for-qubits 1 None
    warning unknown-key 0 q0_xy
    info vz-carried 0 q0_xy
    >>> print(found[1].message)  # doctest: +NORMALIZE_WHITESPACE
    the keyword 'd__0__0__ampp' sets 'ampp', which the template of line 'q0_xy' does not have
    and nothing reads; did you mean 'd__0__0__amp'?
    >>> check_circuit(circ, dev.rules, dev.qubits_info, raise_on="error")
    Traceback (most recent call last):
    ...
    tarvix.check.CircuitCheckError: 1 problem(s) found in the circuit:
      error no-rule-for-qubits: #1 CZ(1,0): the composite rule of gate 'CZ' has no entry for the qubits '1x0' ...
    """
    if raise_on is not None and raise_on not in _RANK:
        raise ValueError(f"raise_on must be one of {', '.join(SEVERITIES)} or None, not {raise_on!r}")
    inss = getattr(circ, "ins", circ)
    try:
        inss = list(inss)
    except TypeError:
        raise TypeError(f"circ must be a Circuit or a list of instructions, not {type(circ).__name__}") from None
    checker = _Checker(rules, qubits_info, line_info)
    checker.run(inss)
    found = checker.findings()
    if raise_on is not None:
        bad = [f for f in found if _RANK[f.severity] >= _RANK[raise_on]]
        if bad:
            raise CircuitCheckError(bad)
    return found
