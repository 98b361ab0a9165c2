// Signatures (nb::sig texts, the source of the type stubs) and docstrings of tarvix.scoreline.
#pragma once

namespace tarvix::docs::scoreline {

// Each text is an inline constexpr pointer, so every translation unit that includes this header
// shares one definition of it instead of getting its own copy.
inline constexpr const char *module =
    "One line's pulse descriptions and sampling interval, sampled through tarvix.wavesmith.";

// The example follows the sampling rule of sample: start 0, stop 4e-9 and rate 1e9 give N =
// int(4e-9 * 1e9) = 4 samples, and the 2e-9 square of amp 0.5 fills samples 0 and 1. After << 1e-9
// its pos is 1e-9, so it fills samples 1 and 2, and the second sample() reuses the stored rate.
// The repr example holds an en dash, a non-ASCII character whose bytes follow the compiler's
// execution character set.
inline constexpr const char *Scoreline = R"doc(The pulse descriptions of one line with the interval to sample.

Parameters
----------
pds : list of dict
    The line's pulse descriptions: the caller's list itself, not a copy, so
    shifts made with ``<<`` are seen by every holder of them.
start : float, optional
    Time of the first sample (s).
stop : float, optional
    End of the sampled interval, excluded (s).

Notes
-----
``sample_rate`` and ``li`` exist only once ``sample`` has set them. The repr
gives the number of pulses and the interval, e.g.
``Scoreline(3 pulses, 0.0–2e-07 s)``.

Examples
--------
>>> from tarvix.scoreline import Scoreline
>>> pd = {"shape": "square", "pos": 0.0, "width": 2e-9, "plateau": 0, "amp": 0.5,
...       "freq": 0, "phase": 0, "phase1": 0}
>>> line = Scoreline([pd], 0.0, 4e-9)
>>> line
Scoreline(1 pulse, 0.0–4e-09 s)
>>> line.sample(1e9).real.round(12).tolist()
[0.5, 0.5, 0.0, 0.0]
>>> line << 1e-9
>>> pd["pos"], line.sample().real.round(12).tolist()
(1e-09, [0.0, 0.5, 0.5, 0.0])
)doc";

// With the default interval of 0 to 5e-05 s, a rate of 1e9 gives N = 50000 samples.
inline constexpr const char *init_sig =
    "def __init__(self, pds: list[tarvix.types.PulseDescription], start: float = 0, stop: float = 5e-05) -> None";
inline constexpr const char *init = "Keep ``pds`` (shared, not copied), ``start`` and ``stop`` (seconds).";

inline constexpr const char *lshift_sig = "def __lshift__(self, n: float) -> None";
inline constexpr const char *lshift = R"doc(``line << n``: add ``n`` seconds to the "pos" of every pulse description.

In place and in list order; returns None, not the line.

Raises
------
KeyError
    If a pulse description has no "pos" (the ones before it are moved).
)doc";

// Adjacent literals are joined with nothing between them, so the trailing space after "None," is
// what keeps it apart from function_lib in the stub line.
inline constexpr const char *sample_sig =
    "def sample(self, sample_rate: float | None = None, out: object = None, chunk_size: object = None, "
    "function_lib: object = None) -> numpy.typing.NDArray[numpy.complex128]";
inline constexpr const char *sample = R"doc(Sample the line and return its modulated waveform.

The line information, stored as ``li``, is ``{"st": start, "N":
int((stop - start) * sample_rate), "srate": sample_rate, "offset_global": 0}``:
the line has no constant level.

Parameters
----------
sample_rate : float or None, optional
    Samples per second. A value is stored as ``sample_rate`` and serves later
    calls; None uses the stored one.
out, chunk_size, function_lib : optional
    Accepted and ignored.

Returns
-------
ndarray of complex128
    ``W`` of ``tarvix.wavesmith.pdc2pulse``.

Raises
------
AttributeError
    If no rate was ever given.
KeyError
    As ``pdc2pulse``, for a pulse description missing a key.
)doc";

inline constexpr const char *repr_sig = "def __repr__(self) -> str";
inline constexpr const char *repr = "``Scoreline(3 pulses, 0.0–2e-07 s)``: the number of pulses and the interval.";

}  // namespace tarvix::docs::scoreline
