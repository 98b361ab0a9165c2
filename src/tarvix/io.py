"""Rule books, circuits and devices as versioned JSON files.

One document form serves every object this module writes: a JSON object whose
first fields are ``"format": "tarvix"``, ``"version": 1`` and ``"kind"``, followed
by the object itself::

    {
      "format": "tarvix",
      "version": 1,
      "kind": "rulebook",
      "rules": {
        "X": {"type": "RULE", "line_tracks": {"d": [[{"will": "X_p"}]]}},
        ...
      }
    }

The kinds are ``"will"`` (one pulse will), ``"rule"`` (one ``RULE`` or
``RULE_COMP``), ``"rulebook"`` (gate name to rule), ``"circuit"`` (a ``Circuit``
with its instructions and, when present, what rule application and scheduling
wrote on them) and ``"device"`` (a :class:`tarvix.demo.Device`: rule book, qubit
information, line information and qubit frequencies).

Loading is safe: it never evaluates text, never unpickles, and imports a module
only when the caller allowed it (``wills=``). Pulse wills are named by their
catalogue class name (``"X_p"``); a will class of your own is named by its import
path (``"mylab.wills:MyDrag"``) and is loaded only when ``wills`` lists it or a
module prefix that holds it. A bad file raises :class:`FormatError`, whose message
starts with the JSON path of the bad entry (``rules.CZ.entries[0].rule...``).

Values keep their kind: integers stay integers, floats stay floats (``1.0`` is
written as ``1.0``), and kinds JSON lacks are written as one-key objects whose key
starts with ``$``: ``{"$float": "nan"}``, ``{"$complex": [re, im]}``,
``{"$tuple": [...]}``, ``{"$map": [[key, value], ...]}`` (a mapping whose keys are
not all text), ``{"$array": {...}}`` and ``{"$numpy": [dtype, value]}`` (numpy
arrays and scalars). A compiled copy of a loaded rule book therefore gives the
same pulse descriptions, bit for bit and key for key, as the original.

Limits: a document may nest at most :data:`MAX_DEPTH` levels of arrays and
objects, and :func:`load` / :func:`loads` read at most :data:`MAX_BYTES`
characters unless told otherwise.
"""

from __future__ import annotations

import importlib
import json
import math
import re
import sys
from collections.abc import Iterable, Mapping
from itertools import accumulate
from typing import IO, Any, TypeAlias

__all__ = [
    "FORMAT",
    "VERSION",
    "MAX_DEPTH",
    "MAX_BYTES",
    "FormatError",
    "to_dict",
    "from_dict",
    "dumps",
    "loads",
    "dump",
    "load",
    "json_schema",
]

FORMAT = "tarvix"
"""The value of the ``"format"`` field of every document."""

VERSION = 1
"""The version this module writes, and the newest it reads."""

MAX_DEPTH = 100
"""How deep arrays and objects may nest in a document (counted from the top of the document)."""

MAX_BYTES = 16 * 1024 * 1024
"""The largest document :func:`load` and :func:`loads` read by default (in characters)."""


_FLOAT_TEXT = {"nan": math.nan, "-nan": -math.nan, "inf": math.inf, "-inf": -math.inf}
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*\Z")
_QUBIT_KEY = re.compile(r"(-?[0-9]+(x-?[0-9]+)*)?\Z")
_DTYPES = frozenset(  # numpy dtypes whose elements Python's own numbers hold exactly
    ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
    + ["float16", "float32", "float64", "complex64", "complex128"]
)
_PLAIN = frozenset([type(None), bool, int, float, str])  # written and read as they are (finite floats)
_WIDTH = 100  # containers whose one-line form fits stay on one line
# the text may nest a little deeper than MAX_DEPTH: the "$complex" or "$map" wrapper of a value
# at the deepest level adds up to two; the reader then counts levels exactly
_TAG_SLACK = 4


# The `wills` arguments: names for will classes of one's own when writing; when
# reading, such names or the module prefixes whose classes may be imported.
_WillNames: TypeAlias = Mapping[str, type]
_AllowedWills: TypeAlias = Mapping[str, type] | Iterable[str]


class FormatError(ValueError):
    """A document that cannot be read, or an object that cannot be written.

    Parameters
    ----------
    path : str or tuple of str and int
        Where the bad entry is: a JSON path, or its pieces (keys and indices).
    message : str
        What is wrong with it.

    Attributes
    ----------
    path : str
        The JSON path of the bad entry (``"rules.CZ.entries[0].keys[1]"``; keys
        that are not plain names are quoted, ``qubits_info["0x1"]``), the empty
        text for the document as a whole. The message starts with it.
    reason : str
        The message without the path.

    Examples
    --------
    >>> err = FormatError(("rules", "CZ", "entries", 0, "keys", 1), "expected a qubit key")
    >>> err.path, str(err)
    ('rules.CZ.entries[0].keys[1]', 'rules.CZ.entries[0].keys[1]: expected a qubit key')
    >>> isinstance(err, ValueError)
    True
    """

    def __init__(self, path: str | tuple[str | int, ...], message: str) -> None:
        self.path = _path_text(path)
        self.reason = message
        super().__init__(f"{self.path or '(document)'}: {message}")

    def __reduce__(self) -> tuple[Any, ...]:  # keeps the error intact across process pools
        return (type(self), (self.path, self.reason))


def _path_text(path):
    if isinstance(path, str):
        return path
    out = []
    for p in path:
        if isinstance(p, int):
            out.append(f"[{p}]")
        elif _IDENT.match(p) or p.startswith("$") and _IDENT.match(p[1:]):
            out.append(f".{p}" if out else p)
        else:
            out.append(f"[{json.dumps(p, ensure_ascii=False)}]")
    return "".join(out)


def _kind_name(v):
    t = type(v)
    return {dict: "an object", list: "an array", str: "a string", bool: "a boolean", type(None): "null"}.get(
        t, "a number" if t in (int, float) else f"a {t.__name__}"
    )


# ---------------------------------------------------------------------------------------------
# values: the records inside rules and circuits (keywords, templates, calibrations, line tracks)


def _float_text(x):
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return "inf" if x > 0 else "-inf"


def _enc_float(x):
    return x if math.isfinite(x) else _float_text(x)


class _Writer:
    def __init__(self, wills):
        self.names = {}  # will class -> name, from the caller's mapping
        if wills is not None:
            if not isinstance(wills, Mapping):
                raise TypeError("to_dict(wills=...) takes a mapping of names to will classes")
            for name, cls in _check_will_mapping(wills).items():
                self.names[cls] = name
        self.active = set()  # ids of the containers being written, to refuse a value that holds itself

    def value(self, v, path):
        t = type(v)
        if v is None or t is bool or t is str or t is int or t is float and math.isfinite(v):
            return v
        # everything else is written as an array or an object: one level deeper
        if len(path) >= MAX_DEPTH:
            raise FormatError(path, f"nested deeper than {MAX_DEPTH} levels")
        if t is float:
            return {"$float": _float_text(v)}
        if t is complex:
            return {"$complex": [_enc_float(v.real), _enc_float(v.imag)]}
        np = sys.modules.get("numpy")
        if np is not None and isinstance(v, (np.ndarray, np.generic)):
            return self.numpy(np, v, path)
        if t not in (list, tuple, dict):
            raise FormatError(path, f"cannot write a value of type {t.__module__}.{t.__qualname__}")
        if id(v) in self.active:
            raise FormatError(path, "the value contains itself")
        self.active.add(id(v))
        try:
            if t is list:  # plain items inline: long lists of numbers are the common case
                return [
                    x if type(x) in _PLAIN and (type(x) is not float or math.isfinite(x)) else self.value(x, (*path, i))
                    for i, x in enumerate(v)
                ]
            if t is tuple:
                p = (*path, "$tuple")
                return {"$tuple": [self.value(x, (*p, i)) for i, x in enumerate(v)]}
            if all(type(k) is str for k in v) and not (len(v) == 1 and next(iter(v)).startswith("$")):
                return {k: self.value(x, (*path, k)) for k, x in v.items()}
            p = (*path, "$map")
            return {
                "$map": [[self.value(k, (*p, i, 0)), self.value(x, (*p, i, 1))] for i, (k, x) in enumerate(v.items())]
            }
        finally:
            self.active.discard(id(v))

    def numpy(self, np, v, path):
        if v.dtype.name not in _DTYPES or v.dtype.byteorder == ">":
            raise FormatError(path, f"cannot write a numpy value of dtype {v.dtype}")
        if isinstance(v, np.generic):
            return {"$numpy": [v.dtype.name, self.value(v.item(), (*path, "$numpy", 1))]}
        data = self.value(v.tolist(), (*path, "$array", "data"))
        return {"$array": {"dtype": v.dtype.name, "shape": list(v.shape), "data": data}}

    # -- objects of the system ---------------------------------------------------------------

    def will(self, w, path):
        cls = type(w)
        if getattr(cls, "__maj_type__", None) != "Intentor":
            raise FormatError(path, f"expected a pulse will (an Intentor), got {cls.__qualname__}")
        extra = sorted(set(getattr(w, "__dict__", {"kw": None})) - {"kw"})
        if extra:
            raise FormatError(path, f"the pulse will carries attributes besides kw, which a file cannot hold: {extra}")
        out = {"will": self.will_name(cls, path)}
        kw = w.kw
        if type(kw) is not dict or not all(type(k) is str for k in kw):
            raise FormatError((*path, "kw"), "expected a mapping of keyword names to values")
        if kw:
            out["kw"] = {k: self.value(x, (*path, "kw", k)) for k, x in kw.items()}
        return out

    def will_name(self, cls, path):
        if cls in self.names:
            return self.names[cls]
        if _catalogue().get(cls.__name__) is cls:
            return cls.__name__
        module, qual = cls.__module__, cls.__qualname__
        if not _DOTTED.match(module or "") or not _DOTTED.match(qual):
            raise FormatError(
                (*path, "will"),
                f"the will class {module}:{qual} has no import path; name it with to_dict(..., wills={{name: class}})",
            )
        return f"{module}:{qual}"

    def rule(self, r, path):
        from tarvix.rule import RULE, RULE_COMP

        if type(r) is RULE_COMP:
            return self.rule_comp(r, path)
        if type(r) is not RULE:  # a subclass would come back as a plain RULE: refuse it
            raise FormatError(path, f"expected a RULE or a RULE_COMP, got {type(r).__qualname__}")
        lts = r.line_tracks
        if type(lts) is not dict:
            raise FormatError((*path, "line_tracks"), "expected a mapping of line markers to tracks")
        out = {"type": "RULE", "line_tracks": {}}
        for marker, tracks in lts.items():
            p = (*path, "line_tracks", marker)
            if type(marker) is not str or marker.startswith("_"):
                raise FormatError(p, "a line marker is text that does not begin with '_'")
            if type(tracks) not in (list, tuple) or any(type(t) not in (list, tuple) for t in tracks):
                raise FormatError(p, "expected a list of tracks, each a list of pulse wills")
            out["line_tracks"][marker] = [
                [self.will(w, (*p, i, j)) for j, w in enumerate(track)] for i, track in enumerate(tracks)
            ]
        kwds = r.kwds
        if type(kwds) is not dict or not all(type(k) is str and k.startswith("_") for k in kwds):
            raise FormatError((*path, "kwds"), "expected a mapping of rule options, each beginning with '_'")
        if kwds:
            out["kwds"] = {k: self.value(x, (*path, "kwds", k)) for k, x in kwds.items()}
        # the constructor derives _align from kwds; keep an alignment that was set afterwards
        if r._align != kwds.get("_align", "left"):
            if type(r._align) is not str:
                raise FormatError((*path, "align"), "expected the alignment as text")
            out["align"] = r._align
        return out

    def rule_comp(self, r, path):
        from tarvix.vizar import to_xqubits

        out = {"type": "RULE_COMP", "entries": []}
        last = None
        for key, sub in r.complex_dict.items():
            p = (*path, "entries", len(out["entries"]))
            if type(key) is not str or not _QUBIT_KEY.match(key) or to_xqubits(_qubits_of(key)) != key:
                raise FormatError(p, f"cannot write the qubit key {key!r}")
            if getattr(type(sub), "__maj_type__", None) != "RULE":
                raise FormatError((*p, "rule"), f"expected a RULE, got {type(sub).__qualname__}")
            if last is not None and last[0] is sub:  # a run of keys sharing one rule: one entry
                last[1]["keys"].append(key)
                continue
            entry = {"keys": [key], "rule": self.rule(sub, (*p, "rule"))}
            out["entries"].append(entry)
            last = (sub, entry)
        if r.default_rule is not None:
            if getattr(type(r.default_rule), "__maj_type__", None) != "RULE":
                raise FormatError((*path, "default_rule"), f"expected a RULE, got {type(r.default_rule).__qualname__}")
            out["default_rule"] = self.rule(r.default_rule, (*path, "default_rule"))
        n = r.number_of_qubits_sanity
        if n is not None and not r.complex_dict:
            if type(n) is not int:
                raise FormatError((*path, "number_of_qubits_sanity"), "expected an integer")
            out["number_of_qubits_sanity"] = n
        return out

    def rules(self, rules, path):
        if type(rules) is not dict:
            raise FormatError(path, "expected a mapping of gate names to rules")
        out = {}
        for name, r in rules.items():
            if type(name) is not str:
                raise FormatError(path, f"gate names are text, got {name!r}")
            out[name] = self.rule(r, (*path, name))
        return out

    def instruction(self, ins, path):
        from tarvix.circuit import GATE, INSTRUCTION

        if type(ins) not in (INSTRUCTION, GATE):
            raise FormatError(path, f"expected an INSTRUCTION or a GATE, got {type(ins).__qualname__}")
        fields = vars(ins)
        extra = sorted(set(fields) - {"nm", "qubits", "kwds", "dur", "lts", "pos", "nxt_ins", "pre_ins"})
        if extra:
            raise FormatError(path, f"the instruction carries attributes a file cannot hold: {extra}")
        if type(ins.nm) is not str:
            raise FormatError((*path, "nm"), "gate names are text")
        out = {"nm": ins.nm}
        if type(ins) is GATE:
            out["class"] = "GATE"
        qubits = ins.qubits
        if type(qubits) is not tuple:
            raise FormatError((*path, "qubits"), "expected a tuple of qubits")
        out["qubits"] = [self.value(q, (*path, "qubits", i)) for i, q in enumerate(qubits)]
        kwds = ins.kwds
        if type(kwds) is not dict or not all(type(k) is str for k in kwds):
            raise FormatError((*path, "kwds"), "expected a mapping of keyword paths to values")
        if kwds:
            out["kwds"] = {k: self.value(x, (*path, "kwds", k)) for k, x in kwds.items()}
        if not (type(ins.dur) is int and ins.dur == 0):
            out["dur"] = self.value(ins.dur, (*path, "dur"))
        if "pos" in fields:
            out["pos"] = self.value(ins.pos, (*path, "pos"))
        if ins.lts is not None:
            out["lts"] = self.value(ins.lts, (*path, "lts"))
        return out

    def circuit(self, circ):
        fields = vars(circ)
        extra = sorted(set(fields) - {"ins", "MGates", "all_qubits", "pin_pos", "pin_gate", "measure_info"})
        if extra:
            raise FormatError("", f"the circuit carries attributes a file cannot hold: {extra}")
        if type(circ.ins) is not list:
            raise FormatError("instructions", "expected the circuit's instructions as a list")
        out = {"instructions": [self.instruction(ins, ("instructions", i)) for i, ins in enumerate(circ.ins)]}
        index = {id(ins): i for i, ins in enumerate(circ.ins)}

        def where(ins, path):
            if id(ins) not in index:
                raise FormatError(path, f"the instruction {ins!r} is not one of the circuit's instructions")
            return index[id(ins)]

        if "MGates" in fields:
            out["MGates"] = [where(g, ("MGates", i)) for i, g in enumerate(circ.MGates)]
        if "all_qubits" in fields:
            if not isinstance(circ.all_qubits, (set, frozenset)):
                raise FormatError("all_qubits", "expected a set of qubits")
            try:  # in order, so that the same circuit always gives the same text
                qubits = sorted(circ.all_qubits)
            except TypeError:
                qubits = list(circ.all_qubits)
            out["all_qubits"] = [self.value(q, ("all_qubits", i)) for i, q in enumerate(qubits)]
        if "pin_pos" in fields:
            out["pin_pos"] = self.value(circ.pin_pos, ("pin_pos",))
        if "pin_gate" in fields:
            out["pin_gate"] = where(circ.pin_gate, ("pin_gate",))
        if "measure_info" in fields:
            out["measure_info"] = self.value(circ.measure_info, ("measure_info",))
        return out


def _qubits_of(key):
    return tuple(int(p) for p in key.split("x")) if key else ()


# ---------------------------------------------------------------------------------------------
# reading


class _DupKeys(dict):
    """An object of the JSON text that named a key twice (``dup``)."""

    dup = None


def _pairs(pairs):
    d = dict(pairs)
    if len(d) == len(pairs):
        return d
    seen = set()
    for k, _ in pairs:
        if k in seen:
            out = _DupKeys(d)
            out.dup = k
            return out
        seen.add(k)
    return d  # pragma: no cover


def _bad_constant(name):
    raise ValueError(f'{name} is not JSON; write {{"$float": "{name.lower().replace("infinity", "inf")}"}}')


def _mapping(v, path):
    if type(v) is not dict:
        if isinstance(v, _DupKeys):
            raise FormatError(path, f"the key {v.dup!r} appears twice")
        raise FormatError(path, f"expected an object, got {_kind_name(v)}")
    for k in v:
        if type(k) is not str:  # only Python data given to from_dict can have them
            raise FormatError(path, f"object keys are text, got {k!r}")
    return v


def _obj(v, path, required=(), optional=()):
    _mapping(v, path)
    for k in v:
        if k not in required and k not in optional:
            raise FormatError((*path, k) if type(k) is str else path, f"unknown field {k!r}")
    for k in required:
        if k not in v:
            raise FormatError(path, f"missing field {k!r}")
    return v


def _list(v, path):
    if type(v) is not list:
        raise FormatError(path, f"expected an array, got {_kind_name(v)}")
    return v


def _str(v, path):
    if type(v) is not str:
        raise FormatError(path, f"expected a string, got {_kind_name(v)}")
    return v


def _index(v, path, n):
    if type(v) is not int or not 0 <= v < n:
        raise FormatError(path, f"expected the index of an instruction (0 to {n - 1}), got {v!r}")
    return v


def _check_will_mapping(wills):
    intentor = _catalogue()["Intentor"]
    out = {}
    for name, cls in wills.items():
        if type(name) is not str:
            raise TypeError(f"wills: names of will classes are text, got {name!r}")
        module, _, qual = name.partition(":")
        if not _DOTTED.match(module) or qual and not _DOTTED.match(qual):
            raise ValueError(f"wills: {name!r} is not a name such as 'MyDrag', 'lab.Drag' or 'mylab.wills:MyDrag'")
        if name in _catalogue():
            raise ValueError(f"wills: {name!r} is the name of a catalogue will and cannot be given another class")
        if not (isinstance(cls, type) and issubclass(cls, intentor)):
            raise TypeError(f"wills: {name!r} must map to a subclass of Intentor, got {cls!r}")
        out[name] = cls
    return out


_CATALOGUE = None


def _catalogue():
    """Catalogue name -> class: ``Intentor`` and every will class of ``tarvix.gatebook``."""
    global _CATALOGUE
    if _CATALOGUE is None:
        from tarvix import gatebook
        from tarvix.intentor import Intentor

        cat = {"Intentor": Intentor}
        for name in dir(gatebook):
            cls = getattr(gatebook, name)
            if isinstance(cls, type) and issubclass(cls, Intentor) and cls.__name__ == name:
                cat[name] = cls
        _CATALOGUE = cat
    return _CATALOGUE


class _Reader:
    def __init__(self, wills):
        self.mapping, self.prefixes = {}, ()
        if wills is None:
            pass
        elif isinstance(wills, Mapping):
            self.mapping = _check_will_mapping(wills)
        else:
            try:
                prefixes = (wills,) if isinstance(wills, str) else tuple(wills)
            except TypeError:
                raise TypeError(
                    f"wills= takes a mapping of names to will classes or a list of module prefixes, got {wills!r}"
                ) from None
            for p in prefixes:
                if type(p) is not str or not _DOTTED.match(p):
                    raise TypeError(f"wills: module prefixes are dotted names such as 'mylab.wills', got {p!r}")
            self.prefixes = prefixes

    def value(self, v, path):
        t = type(v)
        if v is None or t is bool or t is str or t is int or t is float:
            return v
        if len(path) >= MAX_DEPTH:
            raise FormatError(path, f"nested deeper than {MAX_DEPTH} levels")
        if t is list:
            return [x if type(x) in _PLAIN else self.value(x, (*path, i)) for i, x in enumerate(v)]
        if t is not dict:
            if isinstance(v, _DupKeys):
                raise FormatError(path, f"the key {v.dup!r} appears twice")
            raise FormatError(path, f"expected a JSON value, got a {t.__qualname__}")
        if len(v) == 1:
            (tag,) = v
            if type(tag) is str and tag.startswith("$"):
                return self.tagged(tag, v[tag], (*path, tag))
        out = {}
        for k, x in v.items():
            if type(k) is not str:
                raise FormatError(path, f"object keys are text, got {k!r}")
            out[k] = self.value(x, (*path, k))
        return out

    def float_(self, v, path, what="a number"):
        if type(v) is float or type(v) is int:
            return float(v)
        if type(v) is str and v in _FLOAT_TEXT:
            return _FLOAT_TEXT[v]
        raise FormatError(path, f"expected {what} or one of 'nan', '-nan', 'inf', '-inf', got {v!r}")

    def tagged(self, tag, v, path):
        if tag == "$float":
            if type(v) is not str or v not in _FLOAT_TEXT:
                raise FormatError(path, f"expected one of 'nan', '-nan', 'inf', '-inf', got {v!r}")
            return _FLOAT_TEXT[v]
        if tag == "$complex":
            if type(v) is not list or len(v) != 2:
                raise FormatError(path, "expected [real, imaginary]")
            return complex(self.float_(v[0], (*path, 0)), self.float_(v[1], (*path, 1)))
        if tag == "$tuple":
            return tuple(self.value(x, (*path, i)) for i, x in enumerate(_list(v, path)))
        if tag == "$map":
            out = {}
            for i, pair in enumerate(_list(v, path)):
                if type(pair) is not list or len(pair) != 2:
                    raise FormatError((*path, i), "expected a [key, value] pair")
                key = self.value(pair[0], (*path, i, 0))
                try:
                    out[key] = self.value(pair[1], (*path, i, 1))
                except TypeError:
                    raise FormatError((*path, i, 0), f"a mapping key must be hashable, got {_kind_name(key)}") from None
            return out
        if tag == "$numpy":
            if type(v) is not list or len(v) != 2:
                raise FormatError(path, "expected [dtype, value]")
            np, dtype = self.dtype(v[0], (*path, 0))
            x = self.value(v[1], (*path, 1))
            if type(x) is list:
                raise FormatError((*path, 1), "expected one number, got an array")
            return self.cast(np, [x], dtype, (*path, 1))[0]
        if tag == "$array":
            _obj(v, path, ("dtype", "shape", "data"))
            np, dtype = self.dtype(v["dtype"], (*path, "dtype"))
            shape = _list(v["shape"], (*path, "shape"))
            if len(shape) > 32 or not all(type(n) is int and n >= 0 for n in shape):
                raise FormatError((*path, "shape"), "expected at most 32 non-negative integers")
            data = self.value(v["data"], (*path, "data"))
            arr = self.cast(np, data, dtype, (*path, "data"))
            if arr.size == 0 and math.prod(shape) == 0:
                try:
                    arr = arr.reshape(shape)
                except ValueError as e:
                    raise FormatError((*path, "shape"), f"not a numpy shape: {e}") from None
            if arr.shape != tuple(shape):
                raise FormatError((*path, "data"), f"the data has the shape {list(arr.shape)}, not {shape}")
            return arr
        raise FormatError(path, f"unknown tag {tag!r}")

    def dtype(self, name, path):
        if _str(name, path) not in _DTYPES:
            raise FormatError(path, f"expected one of the numpy dtypes {', '.join(sorted(_DTYPES))}, got {name!r}")
        import numpy as np

        return np, np.dtype(name)

    def cast(self, np, data, dtype, path):
        # only numbers the dtype holds without rounding: 1.5 never becomes the integer 1
        kinds = {"b": (bool,), "i": (int,), "u": (int,), "f": (int, float), "c": (int, float, complex)}[dtype.kind]

        def ok(x):
            if type(x) is list:
                return all(ok(y) for y in x)
            return type(x) in kinds

        if not ok(data):
            what = {"b": "booleans", "i": "integers", "u": "integers"}.get(dtype.kind, "numbers")
            raise FormatError(path, f"expected {what} for dtype {dtype.name}")
        try:
            arr = np.array(data, dtype=dtype)
        except (ValueError, TypeError, OverflowError) as e:
            raise FormatError(path, f"cannot make an array of dtype {dtype.name}: {e}") from None
        return arr

    # -- objects of the system ---------------------------------------------------------------

    def will_class(self, name, path):
        cls = _catalogue().get(name) or self.mapping.get(name)
        if cls is not None:
            return cls
        module, sep, qual = name.partition(":")
        if not sep:
            raise FormatError(path, f"unknown will class {name!r}: not in the catalogue, nor given in wills=")
        if not _DOTTED.match(module) or not _DOTTED.match(qual) or any(p.startswith("__") for p in qual.split(".")):
            raise FormatError(path, f"the will class {name!r} is not an import path such as 'mylab.wills:MyDrag'")
        if not any(module == p or module.startswith(p + ".") for p in self.prefixes):
            raise FormatError(
                path, f"the will class {name!r} is not allowed: load with wills=[{module!r}] to import it from there"
            )
        try:
            obj = importlib.import_module(module)
            for part in qual.split("."):
                obj = getattr(obj, part)
        except Exception as e:
            raise FormatError(path, f"cannot load the will class {name!r}: {type(e).__name__}: {e}") from e
        if not (isinstance(obj, type) and issubclass(obj, _catalogue()["Intentor"])):
            raise FormatError(path, f"{name!r} is not a pulse will class (a subclass of Intentor)")
        return obj

    def keywords(self, v, path):
        _mapping(v, path)
        return {k: self.value(x, (*path, k)) for k, x in v.items()}

    def will(self, v, path):
        _obj(v, path, ("will",), ("kw",))
        cls = self.will_class(_str(v["will"], (*path, "will")), (*path, "will"))
        kw = self.keywords(v.get("kw", {}), (*path, "kw"))
        try:
            return cls(**kw)
        except Exception as e:  # a class of the caller's whose constructor refuses the keywords
            raise FormatError((*path, "will"), f"cannot build {v['will']!r}: {type(e).__name__}: {e}") from e

    def rule(self, v, path):
        kind = _mapping(v, path).get("type")
        if kind == "RULE_COMP":
            return self.rule_comp(v, path)
        if kind != "RULE":
            if "type" not in v:
                raise FormatError(path, "missing field 'type'")
            raise FormatError((*path, "type"), f"expected 'RULE' or 'RULE_COMP', got {kind!r}")
        from tarvix.rule import RULE

        _obj(v, path, ("type", "line_tracks"), ("kwds", "align"))
        lts = {}
        for marker, tracks in _mapping(v["line_tracks"], (*path, "line_tracks")).items():
            p = (*path, "line_tracks", marker)
            if marker.startswith("_"):
                raise FormatError(p, "a line marker must not begin with '_' (that makes it a rule option)")
            lts[marker] = [
                [self.will(w, (*p, i, j)) for j, w in enumerate(_list(track, (*p, i)))]
                for i, track in enumerate(_list(tracks, p))
            ]
        kwds = self.keywords(v.get("kwds", {}), (*path, "kwds"))
        for k in kwds:
            if not k.startswith("_"):
                raise FormatError((*path, "kwds", k), "a rule option must begin with '_'")
        align = kwds.get("_align", "left")
        if type(align) is not str or align not in ("left", "right", "center"):
            raise FormatError((*path, "kwds", "_align"), f"expected 'left', 'right' or 'center', got {align!r}")
        rule = RULE(**lts, **kwds)
        if "align" in v:
            rule._align = _str(v["align"], (*path, "align"))
        return rule

    def rule_comp(self, v, path):
        from tarvix.rule import RULE_COMP

        _obj(v, path, ("type", "entries"), ("default_rule", "number_of_qubits_sanity"))
        pairs, n = [], None
        for i, e in enumerate(_list(v["entries"], (*path, "entries"))):
            p = (*path, "entries", i)
            _obj(e, p, ("keys", "rule"))
            keys = _list(e["keys"], (*p, "keys"))
            if not keys:
                raise FormatError((*p, "keys"), "expected at least one qubit key")
            rule = self.rule(e["rule"], (*p, "rule"))
            if type(rule).__maj_type__ != "RULE":
                raise FormatError((*p, "rule", "type"), "an entry of a RULE_COMP holds a RULE")
            for j, key in enumerate(keys):
                if type(key) is not str or not _QUBIT_KEY.match(key):
                    raise FormatError((*p, "keys", j), f"expected a qubit key such as '0' or '0x1', got {key!r}")
                qubits = _qubits_of(key)
                if n is None:
                    n = len(qubits)
                elif len(qubits) != n:
                    raise FormatError(
                        (*p, "keys", j), f"every key of a RULE_COMP has {n} qubits, {key!r} has {len(qubits)}"
                    )
                pairs.append([qubits, rule])
        if "default_rule" in v:
            default = self.rule(v["default_rule"], (*path, "default_rule"))
            if type(default).__maj_type__ != "RULE":
                raise FormatError((*path, "default_rule", "type"), "the default of a RULE_COMP is a RULE")
            pairs.append(["*", default])
        comp = RULE_COMP(pairs)
        if "number_of_qubits_sanity" in v:
            m = v["number_of_qubits_sanity"]
            if type(m) is not int or m < 0 or n is not None and m != n:
                raise FormatError(
                    (*path, "number_of_qubits_sanity"), f"expected the qubit count of the keys, got {m!r}"
                )
            comp.n_sanity_check(m)
        return comp

    def rules(self, v, path):
        return {name: self.rule(r, (*path, name)) for name, r in _mapping(v, path).items()}

    def instruction(self, v, path):
        from tarvix.circuit import GATE, INSTRUCTION

        _obj(v, path, ("nm", "qubits"), ("class", "kwds", "dur", "pos", "lts"))
        cls = INSTRUCTION
        if "class" in v:
            if v["class"] != "GATE":
                raise FormatError((*path, "class"), f"expected 'GATE', got {v['class']!r}")
            cls = GATE
        qubits = tuple(self.value(q, (*path, "qubits", i)) for i, q in enumerate(_list(v["qubits"], (*path, "qubits"))))
        ins = cls(_str(v["nm"], (*path, "nm")), *qubits)
        ins.kwds = self.keywords(v.get("kwds", {}), (*path, "kwds"))
        for field in ("dur", "pos", "lts"):
            if field in v:
                setattr(ins, field, self.value(v[field], (*path, field)))
        return ins

    def circuit(self, v):
        from tarvix.circuit import Circuit

        inss = [
            self.instruction(x, ("instructions", i)) for i, x in enumerate(_list(v["instructions"], ("instructions",)))
        ]
        circ = Circuit(inss)
        n = len(inss)
        if "MGates" in v:
            circ.MGates = [inss[_index(x, ("MGates", i), n)] for i, x in enumerate(_list(v["MGates"], ("MGates",)))]
        if "all_qubits" in v:
            try:
                circ.all_qubits = set(self.value(_list(v["all_qubits"], ("all_qubits",)), ("all_qubits",)))
            except TypeError:
                raise FormatError("all_qubits", "expected an array of qubits") from None
        if "pin_pos" in v:
            circ.pin_pos = self.value(v["pin_pos"], ("pin_pos",))
        if "pin_gate" in v:
            circ.pin_gate = inss[_index(v["pin_gate"], ("pin_gate",), n)]
        if "measure_info" in v:
            circ.measure_info = self.value(v["measure_info"], ("measure_info",))
        return circ


_BODY = {
    "will": (("will",), ()),
    "rule": (("rule",), ()),
    "rulebook": (("rules",), ()),
    "circuit": (("instructions",), ("MGates", "all_qubits", "pin_pos", "pin_gate", "measure_info")),
    "device": (("rules", "qubits_info"), ("lines", "qubit_freqs")),
}
_HEAD = ("format", "version", "kind")


# ---------------------------------------------------------------------------------------------
# public functions


def to_dict(obj: object, *, wills: _WillNames | None = None) -> dict[str, Any]:
    """Turn a rule book, rule, pulse will, circuit or device into a JSON-ready document.

    Parameters
    ----------
    obj : dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device
        A rule book is a dict of gate names to ``RULE`` / ``RULE_COMP``.
    wills : mapping of str to class, optional
        Names under which to write will classes of your own (by default a class
        outside the catalogue is written under its import path ``"module:Class"``).

    Returns
    -------
    dict
        The document: ``"format"``, ``"version"``, ``"kind"``, then the object. It
        holds only JSON values (dict, list, str, int, float, bool, None), so
        ``json.dumps`` can write it; :func:`dumps` writes it readably.

    Raises
    ------
    TypeError
        ``obj`` is none of the kinds above, or ``wills`` is not a mapping of
        names to will classes.
    ValueError
        A name in ``wills`` is a catalogue name or not a dotted name.
    FormatError
        Something inside ``obj`` has no file form (a callable, an object of an
        unknown type, a value that contains itself, nesting deeper than
        :data:`MAX_DEPTH`); the message names its path.

    Examples
    --------
    >>> from tarvix.gatebook import X_p
    >>> from tarvix.rule import RULE
    >>> doc = to_dict({"X": RULE(d=[[X_p(amp=0.5)]])})
    >>> doc["kind"], doc["rules"]["X"]["line_tracks"]
    ('rulebook', {'d': [[{'will': 'X_p', 'kw': {'amp': 0.5}}]]})
    """
    w = _Writer(wills)
    kind = _classify(obj)
    doc = {"format": FORMAT, "version": VERSION, "kind": kind}
    if kind == "will":
        doc["will"] = w.will(obj, ("will",))
    elif kind == "rule":
        doc["rule"] = w.rule(obj, ("rule",))
    elif kind == "rulebook":
        doc["rules"] = w.rules(obj, ("rules",))
    elif kind == "circuit":
        doc.update(w.circuit(obj))
    else:
        import dataclasses

        for f in dataclasses.fields(obj):
            x = getattr(obj, f.name)
            doc[f.name] = w.rules(x, (f.name,)) if f.name == "rules" else w.value(x, (f.name,))
    return doc


def _classify(obj):
    t = type(obj)
    maj = getattr(t, "__maj_type__", None)
    if maj == "Intentor":
        return "will"
    if maj in ("RULE", "RULE_COMP"):
        return "rule"
    if t is dict and all(getattr(type(r), "__maj_type__", None) in ("RULE", "RULE_COMP") for r in obj.values()):
        return "rulebook"
    circuit = sys.modules.get("tarvix.circuit")
    if circuit is not None and t is circuit.Circuit:
        return "circuit"
    demo = sys.modules.get("tarvix.demo")
    if demo is not None and t is demo.Device:
        return "device"
    raise TypeError(
        f"cannot write a {t.__qualname__}: expected a rule book (dict of gate names to rules), a RULE, "
        "a RULE_COMP, a pulse will, a Circuit or a tarvix.demo.Device"
    )


def from_dict(data: Mapping[str, Any], *, wills: _AllowedWills | None = None) -> Any:
    """Build the object a document describes (the inverse of :func:`to_dict`).

    Parameters
    ----------
    data : dict
        A document as :func:`to_dict` makes it, or as ``json.load`` reads it.
    wills : mapping of str to class, or list of str, optional
        Will classes besides the catalogue that the document may name: a mapping
        of names to classes, or module prefixes (``["mylab"]`` allows
        ``"mylab.wills:MyDrag"``, importing ``mylab.wills`` when needed). By
        default only catalogue wills load and nothing is imported.

    Returns
    -------
    dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device
        Fresh objects; the rule book is a dict of gate names to rules.

    Raises
    ------
    FormatError
        The document is not a tarvix document, is of a newer version, or has a bad
        entry (wrong type, missing or unknown field, will class not allowed,
        nesting deeper than :data:`MAX_DEPTH`); the message names the entry's path.
    TypeError, ValueError
        ``wills`` is not a mapping of names to will classes or a list of dotted
        module names.

    Examples
    --------
    >>> from tarvix.gatebook import X_p
    >>> w = from_dict({"format": "tarvix", "version": 1, "kind": "will", "will": {"will": "X_p", "kw": {"amp": 1.0}}})
    >>> type(w) is X_p, w.kw
    (True, {'amp': 1.0})
    >>> from_dict({"format": "tarvix", "version": 1, "kind": "will", "will": {"will": "os:system"}})
    ... # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    tarvix.io.FormatError: will.will: the will class 'os:system' is not allowed: ...
    """
    r = _Reader(wills)
    head = _mapping(data, ())
    if head.get("format") != FORMAT:
        if "format" not in head:
            raise FormatError((), f"missing field 'format': not a {FORMAT} document")
        raise FormatError(("format",), f"expected {FORMAT!r}, got {head['format']!r}: not a {FORMAT} document")
    version = head.get("version")
    if type(version) is not int or version < 1:
        if "version" not in head:
            raise FormatError((), "missing field 'version'")
        raise FormatError(("version",), f"expected a version number (1), got {version!r}")
    if version > VERSION:
        raise FormatError(
            ("version",),
            f"the document has version {version}, newer than this tarvix reads ({VERSION}); upgrade tarvix",
        )
    kind = head.get("kind")
    if kind not in _BODY:
        if "kind" not in head:
            raise FormatError((), "missing field 'kind'")
        raise FormatError(("kind",), f"expected one of {', '.join(map(repr, _BODY))}, got {kind!r}")
    required, optional = _BODY[kind]
    _obj(data, (), _HEAD + required, optional)
    if kind == "will":
        return r.will(data["will"], ("will",))
    if kind == "rule":
        return r.rule(data["rule"], ("rule",))
    if kind == "rulebook":
        return r.rules(data["rules"], ("rules",))
    if kind == "circuit":
        return r.circuit(data)
    from tarvix.demo import Device

    fields = {k: r.value(data[k], (k,)) for k in ("qubits_info", *optional) if k in data}
    for k, x in fields.items():
        if type(x) is not dict:
            raise FormatError((k,), f"expected an object, got {_kind_name(x)}")
    return Device(rules=r.rules(data["rules"], ("rules",)), **fields)


_ENC = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(", ", ": "))


def _one_line(v, room):
    """``v`` as JSON on one line, or None when that is longer than ``room``.

    The encoder's generator form yields the text piece by piece, so a large
    value is given up on after ``room`` characters instead of being written whole."""
    pieces, n = [], 0
    for piece in _ENC.iterencode(v):
        n += len(piece)
        if n > room:
            return None
        pieces.append(piece)
    return "".join(pieces)


def _token(x):
    if x is None or type(x) is bool:
        return "null" if x is None else "true" if x else "false"
    return _ENC.encode(x) if type(x) is str else repr(x)  # repr: the shortest text giving the same float


def _pretty(v, level, room):
    """JSON text of ``v``: on one line when it fits in ``room`` columns, else one entry per line;
    a long array of numbers or texts fills its lines."""
    if type(v) not in (dict, list) or not v:
        return _ENC.encode(v)
    flat = _one_line(v, room)
    if flat is not None:
        return flat
    pad, end = "  " * (level + 1), "\n" + "  " * level
    if type(v) is dict:
        items = []
        for k, x in v.items():
            key = _ENC.encode(k) + ": "
            items.append(pad + key + _pretty(x, level + 1, _WIDTH - len(pad) - len(key) - 1))
        return "{\n" + ",\n".join(items) + end + "}"
    if all(type(x) in _PLAIN for x in v):
        lines, line, width = [], [], len(pad)
        for t in map(_token, v):
            if line and width + len(t) + 2 > _WIDTH:
                lines.append(pad + ", ".join(line))
                line, width = [], len(pad)
            line.append(t)
            width += len(t) + 2
        lines.append(pad + ", ".join(line))
        return "[\n" + ",\n".join(lines) + end + "]"
    return "[\n" + ",\n".join(pad + _pretty(x, level + 1, _WIDTH - len(pad) - 1) for x in v) + end + "]"


def dumps(obj: object, *, wills: _WillNames | None = None) -> str:
    """Write a rule book, rule, pulse will, circuit or device as JSON text.

    The text is indented, keeps every mapping's key order, puts short arrays and
    objects on one line, fills the lines of long arrays of numbers, and ends
    with a newline; the same object always gives the same text.

    Parameters
    ----------
    obj : dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device
        What to write (see :func:`to_dict`).
    wills : mapping of str to class, optional
        Names of will classes of your own (see :func:`to_dict`).

    Returns
    -------
    str

    Raises
    ------
    TypeError, FormatError
        As :func:`to_dict`.

    Examples
    --------
    >>> from tarvix.gatebook import Vz_p
    >>> print(dumps(Vz_p()), end="")
    {"format": "tarvix", "version": 1, "kind": "will", "will": {"will": "Vz_p"}}
    """
    return _pretty(to_dict(obj, wills=wills), 0, _WIDTH) + "\n"


def _depth(text):
    """The deepest nesting of arrays and objects in JSON text (strings skipped)."""
    if text.count("[") + text.count("{") <= MAX_DEPTH:
        return 0
    brackets = re.sub(r"[^\[\]{}]+", "", re.sub(r'"[^"\\]*(?:\\.[^"\\]*)*"', "", text))
    delta = {"[": 1, "{": 1, "]": -1, "}": -1}
    return max(accumulate(map(delta.__getitem__, brackets)), default=0)


def loads(text: str | bytes, *, wills: _AllowedWills | None = None, max_bytes: int | None = None) -> Any:
    """Read a rule book, rule, pulse will, circuit or device from JSON text.

    Parameters
    ----------
    text : str or bytes
        The document (bytes are decoded as UTF-8).
    wills : mapping of str to class, or list of str, optional
        Will classes besides the catalogue that may load (see :func:`from_dict`).
    max_bytes : int, optional
        The longest text accepted (default :data:`MAX_BYTES`).

    Returns
    -------
    dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device

    Raises
    ------
    FormatError
        The text is longer than ``max_bytes``, not UTF-8, not JSON, nested deeper
        than :data:`MAX_DEPTH`, or a bad document (see :func:`from_dict`).

    Examples
    --------
    >>> rules = loads('{"format": "tarvix", "version": 1, "kind": "rulebook", "rules": {}}')
    >>> rules
    {}
    >>> loads('{"format": "tarvix", "version": 2, "kind": "rulebook", "rules": {}}')
    Traceback (most recent call last):
    ...
    tarvix.io.FormatError: version: the document has version 2, newer than this tarvix reads (1); upgrade tarvix
    """
    limit = MAX_BYTES if max_bytes is None else max_bytes
    if len(text) > limit:
        raise FormatError((), f"the document is longer than {limit} characters (max_bytes)")
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError as e:
            raise FormatError((), f"not UTF-8 text: {e}") from None
    if not isinstance(text, str):
        raise TypeError(f"loads() takes str or bytes, got {type(text).__qualname__}")
    if text.startswith("\ufeff"):  # a byte order mark some editors write
        text = text[1:]
    if _depth(text) > MAX_DEPTH + _TAG_SLACK:
        raise FormatError((), f"nested deeper than {MAX_DEPTH} levels")
    try:
        data = json.loads(text, object_pairs_hook=_pairs, parse_constant=_bad_constant)
    except ValueError as e:  # JSONDecodeError, and integers longer than Python converts
        raise FormatError((), f"not valid JSON: {e}") from None
    return from_dict(data, wills=wills)


def dump(obj: object, fp: IO[str] | IO[bytes], *, wills: _WillNames | None = None) -> None:
    """Write a rule book, rule, pulse will, circuit or device to a file as JSON.

    Parameters
    ----------
    obj : dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device
        What to write (see :func:`to_dict`).
    fp : file object
        Open for writing, in binary mode or in text mode with ``encoding="utf-8"``.
    wills : mapping of str to class, optional
        Names of will classes of your own (see :func:`to_dict`).

    Returns
    -------
    None

    Raises
    ------
    TypeError, FormatError
        As :func:`to_dict`; nothing is written then.

    Examples
    --------
    >>> import io
    >>> from tarvix.rule import RULE
    >>> buf = io.StringIO()
    >>> dump({"B": RULE()}, buf)
    >>> print(buf.getvalue(), end="")
    {
      "format": "tarvix",
      "version": 1,
      "kind": "rulebook",
      "rules": {"B": {"type": "RULE", "line_tracks": {}}}
    }
    """
    text = dumps(obj, wills=wills)
    try:
        fp.write(text)
    except TypeError:
        if "b" not in getattr(fp, "mode", "b"):
            raise
        fp.write(text.encode("utf-8"))


def load(fp: IO[str] | IO[bytes], *, wills: _AllowedWills | None = None, max_bytes: int | None = None) -> Any:
    """Read a rule book, rule, pulse will, circuit or device from a JSON file.

    Parameters
    ----------
    fp : file object
        Open for reading, in binary mode or in text mode with ``encoding="utf-8"``.
    wills : mapping of str to class, or list of str, optional
        Will classes besides the catalogue that may load (see :func:`from_dict`).
    max_bytes : int, optional
        The largest file accepted (default :data:`MAX_BYTES`); no more than that
        is read.

    Returns
    -------
    dict, RULE, RULE_COMP, Intentor, Circuit or tarvix.demo.Device

    Raises
    ------
    FormatError
        As :func:`loads`.

    Examples
    --------
    >>> import io
    >>> from tarvix import demo
    >>> buf = io.StringIO()
    >>> dump(demo.example_device(), buf)
    >>> dev = load(io.StringIO(buf.getvalue()))
    >>> sorted(dev.rules) == sorted(demo.example_device().rules), dev.qubit_freqs[0]
    (True, 4852000000.0)
    """
    limit = MAX_BYTES if max_bytes is None else max_bytes
    text = fp.read(limit + 1)
    return loads(text, wills=wills, max_bytes=limit)


def json_schema() -> dict[str, Any]:
    """The JSON Schema (draft 2020-12) of the documents this module writes.

    Returns
    -------
    dict
        The schema, read from the file ``tarvix/schema/tarvix-v1.schema.json``
        shipped in the package. A validator such as ``jsonschema`` accepts every
        document :func:`to_dict` makes; :func:`from_dict` itself needs no validator.

    Examples
    --------
    >>> schema = json_schema()
    >>> schema["properties"]["format"]
    {'const': 'tarvix'}
    """
    from importlib import resources

    return json.loads(resources.files("tarvix").joinpath("schema", f"tarvix-v{VERSION}.schema.json").read_text("utf-8"))
