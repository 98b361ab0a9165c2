"""tarvix: quantum circuits to sampled control waveforms.

The package is made of seven extension modules, imported on demand::

    from tarvix import wavesmith, scoreline, vizar, intentor, gatebook, rule, circuit

``wavesmith`` samples pulse descriptions into waveforms, ``scoreline`` wraps one
line for sampling, ``vizar`` holds the shared helpers, ``intentor`` and
``gatebook`` turn templates and calibrations into pulse descriptions, ``rule``
maps gates to tracks of pulses and ``circuit`` compiles and schedules circuits.
Nothing is imported eagerly.
"""

from types import ModuleType

__version__ = "0.1.0"
__all__ = ["vizar", "wavesmith", "scoreline", "intentor", "gatebook", "rule", "circuit"]


def __getattr__(name: str) -> ModuleType:
    if name in __all__:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
