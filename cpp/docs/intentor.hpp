// Signatures (nb::sig texts and text signatures) and docstrings of tarvix.intentor.
#pragma once

namespace tarvix::docs::intentor {

// Module docstring of tarvix.intentor: one line, with no signature prefix.
inline constexpr const char *module =
    "Pulse-will base class: turns a line's template and calibration into one pulse description.";

// Class docstring of Intentor. In the example, Half's will writes 0.8 / 2 = 0.4 over the
// template's 0.1 and leaves "phase" alone. The repr shows the subclass's name with its stored
// keywords, as Half(phase=1) does.
inline constexpr const char *Intentor = R"doc(Base class of every pulse will.

A pulse will turns one line's pulse-description template and calibration
parameters into the pulse description of one gate pulse. Subclasses override
only ``will(w, cp)``; ``get_pd`` calls the most derived one, Python or C++.

Parameters
----------
**kw
    Keys that override, in every pulse description this object makes, what the
    template and ``will`` produce. Stored as ``kw``.

Examples
--------
>>> from tarvix.intentor import Intentor
>>> class Half(Intentor):
...     def will(self, w, cp):
...         w["amp"] = cp["amp"] / 2
>>> Half().get_pd({"amp": 0.1, "phase": 0}, {"amp": 0.8})
{'amp': 0.4, 'phase': 0}
>>> Half(phase=1)
Half(phase=1)
)doc";

// A nanobind nb::sig text: a "def" line that replaces the generated signature. It declares only
// **kw, which is why positional arguments are rejected.
inline constexpr const char *init_sig = "def __init__(self, **kw: typing.Any) -> None";
inline constexpr const char *init = "Store the keyword arguments as ``kw``; positional arguments are rejected.";

inline constexpr const char *repr_sig = "def __repr__(self) -> str";
// Values appear through their own reprs, so the output evaluates back only when every stored
// value's repr does.
inline constexpr const char *repr =
    "``ClassName(key=value, ...)`` from ``kw``: evaluates back to an equal will where the values' reprs do.";

// Docstring of get_pd with a "$self" text signature; "cp={}" states the default shown to inspect.
// For the precedence, the example's template amp 0.1 is replaced by kw amp 0.5 and then by the
// call keyword 0.7, while the template dict itself still holds 0.1.
inline constexpr const char *get_pd = R"doc(get_pd($self, pdt, cp={}, **kwds)
--

Return a new pulse description.

A shallow copy ``w`` of the template ``pdt`` is handed to ``self.will(w, cp)``,
then updated with the construction keywords ``kw`` and finally with the call
keywords ``kwds``. Precedence, lowest to highest: template, ``will``, ``kw``,
call keywords.

Parameters
----------
pdt : mapping
    The line's pulse-description template; not changed.
cp : mapping, optional
    The line's calibration parameters, passed to ``will``; not changed. An
    empty dict when not given.
**kwds
    Keys for this one pulse (a rule passes the targeted keywords that reached it).

Returns
-------
dict
    The new pulse description.

Raises
------
Exception
    Whatever ``will`` raises, e.g. KeyError for a missing calibration key.

Examples
--------
>>> from tarvix.intentor import Intentor
>>> t = {"amp": 0.1, "phase": 0}
>>> Intentor(amp=0.5).get_pd(t), Intentor(amp=0.5).get_pd(t, amp=0.7)
({'amp': 0.5, 'phase': 0}, {'amp': 0.7, 'phase': 0})
>>> t
{'amp': 0.1, 'phase': 0}
)doc";

// Docstring of the will hook. Since w is a shallow copy of the template, a nested value changed in
// place would change the template shared by later calls, hence the rule to touch only top-level
// keys.
inline constexpr const char *will = R"doc(will($self, w, cp)
--

Hook for subclasses: fill in or change top-level keys of ``w`` in place.

Parameters
----------
w : dict
    The fresh copy of the template; the object that ``get_pd`` returns. Do not
    replace it, nor change its nested values (they are the template's).
cp : mapping
    The line's calibration parameters, to read only.

Notes
-----
The base does nothing, so a plain ``Intentor`` yields the template updated
by the keywords.
)doc";

}  // namespace tarvix::docs::intentor
