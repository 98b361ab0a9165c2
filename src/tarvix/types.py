"""Names for the records that tarvix's functions take and return.

tarvix's records are plain dicts, lists and tuples, not classes: a pulse
description is a ``dict`` with text keys, a pulse-description collection maps
line names to lists of them, and so on. The aliases below name those shapes so
that signatures (and the type stubs of the extension modules) say which record
an argument is, and so that callers can annotate their own code::

    from tarvix.types import LineInfo, PulseDescription

    def readout(pos: float) -> PulseDescription:
        return {"shape": "cos", "pos": pos, "width": 20e-9, "plateau": 600e-9, "amp": 0.1, "freq": 50e6}

Parameters that are only read take the ``...Like`` forms (any mapping or
sequence); results are always the concrete ``dict``/``list`` forms. Importing
this module imports numpy, nothing of tarvix's extension modules.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "Calibration",
    "ComplexArray",
    "FloatArray",
    "LineInfo",
    "LineRecord",
    "LineTracks",
    "PulseCollection",
    "PulseCollectionLike",
    "PulseDescription",
    "PulseDescriptionLike",
    "QubitInfo",
    "QubitsInfo",
    "Samples",
]

PulseDescription: TypeAlias = dict[str, Any]
"""One pulse segment or bias step on one line: "shape", "amp", "width", "plateau", "pos", "freq", ..."""

PulseDescriptionLike: TypeAlias = Mapping[str, Any]
"""A pulse description that is only read (any mapping with text keys)."""

PulseCollection: TypeAlias = dict[str, list[PulseDescription]]
"""Line name -> that line's pulse descriptions, as ``collect_pdc`` and ``mpdc`` return it."""

PulseCollectionLike: TypeAlias = Mapping[str, Sequence[PulseDescriptionLike]]
"""A pulse-description collection that is only read."""

LineInfo: TypeAlias = Mapping[str, Any]
"""How one line is sampled: "N", "srate", "offset_global", optional "st" and "extra"."""

Calibration: TypeAlias = Mapping[str, Any]
"""Calibration parameters of one line, read by the pulse wills ("pi", "pi2", "vz", ...)."""

LineRecord: TypeAlias = Mapping[str, Any]
"""What a line marker means for one qubit: "nm" (line name), "pdt" (template), "cp" (calibration)."""

QubitInfo: TypeAlias = Mapping[str, LineRecord]
"""Line marker -> line record, for one qubit or qubit tuple."""

QubitsInfo: TypeAlias = Mapping[str, QubitInfo]
"""Qubit key ("0", "0x1") -> qubit information."""

LineTracks: TypeAlias = dict[str, list[list[PulseDescription]]]
"""Line name -> parallel tracks of pulse descriptions: what a rule yields for one gate."""

FloatArray: TypeAlias = NDArray[np.float64]
"""A one-dimensional float64 array (sample times)."""

ComplexArray: TypeAlias = NDArray[np.complex128]
"""A one-dimensional complex128 array (waveforms and envelopes)."""

Samples: TypeAlias = tuple[FloatArray, ComplexArray, ComplexArray]
"""``(X, W, S)``: sample times, modulated and filtered waveform, baseband envelope."""
