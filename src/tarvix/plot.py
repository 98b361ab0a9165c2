"""Pictures of sampled lines and of compiled schedules, drawn with matplotlib.

Two functions, both returning the matplotlib ``Figure`` they drew on:

* :func:`plot_lines` stacks sampled lines (what :func:`tarvix.wavesmith.pdc2pulse`
  returns for each line) on one shared time axis: the I and Q parts of the
  waveform ``W`` and the envelope ``|S|``, one row per line;
* :func:`plot_schedule` draws a compiled circuit (after ``semi_apply`` and
  ``ASAP`` or ``ALAP``): one row per line, each pulse a box labelled with the
  instruction it came from, zero-length pulses (virtual Z) as markers, the
  measurements and the pin marked.

matplotlib is an optional dependency (``pip install 'tarvix[plot]'``); it is
imported when a function is called, so importing this module never needs it.
Times are given in seconds and drawn in ns or µs, whichever suits the span.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # matplotlib is optional: only type checkers import it here
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["plot_lines", "plot_schedule"]

_UNITS = {"s": 1.0, "ms": 1e3, "us": 1e6, "µs": 1e6, "ns": 1e9}
_UNIT_LABELS = {"s": "s", "ms": "ms", "us": "µs", "µs": "µs", "ns": "ns"}

# colours of the schedule: one per gate name, in order of first appearance
_GATE_COLOURS = ["#4c72b0", "#55a868", "#8172b2", "#ccb974", "#64b5cd", "#937860", "#da8bc3", "#8c8c8c"]
_MEASURE_COLOUR = "#c44e52"
_PIN_COLOUR = "#222222"


def _pyplot():
    """matplotlib.pyplot, or an ImportError that names the extra to install."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - exercised only without matplotlib
        raise ImportError(
            "tarvix.plot needs matplotlib, which is not installed; install it with: pip install 'tarvix[plot]'"
        ) from exc
    return plt


def _time_unit(span: float, unit: str | None) -> tuple[float, str]:
    """Scale factor and axis label of a time axis: ns below 2 µs of span, µs above."""
    if unit is None:
        unit = "ns" if span < 2e-6 else "us"
    if unit not in _UNITS:
        raise ValueError(f"unit must be one of {sorted(_UNITS)} or None, not {unit!r}")
    return _UNITS[unit], _UNIT_LABELS[unit]


def _check_range(t_range: Sequence[float] | None) -> tuple[float, float] | None:
    if t_range is None:
        return None
    try:
        t0, t1 = (float(t) for t in t_range)
    except (TypeError, ValueError):
        raise TypeError(f"t_range must be a pair of times in seconds (t0, t1), not {t_range!r}") from None
    if not t0 < t1:
        raise ValueError(f"t_range must satisfy t0 < t1, got ({t0!r}, {t1!r})")
    return t0, t1


def _axes_list(ax: Any, n: int, what: str) -> list[Any] | None:
    """The caller's axes as a list of ``n`` Axes (a single Axes counts as a list of one)."""
    if ax is None:
        return None
    axes = [ax] if hasattr(ax, "plot") else list(np.ravel(np.asarray(ax, dtype=object)))
    if len(axes) != n:
        raise ValueError(f"ax must hold one Axes per {what} ({n}), got {len(axes)}")
    return axes


def _as_xws(name: str, xws: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    try:
        X, W, S = xws
    except (TypeError, ValueError):
        raise TypeError(f"line {name!r}: expected a triple (X, W, S) of arrays, got {type(xws).__name__}") from None
    X, W, S = np.asarray(X), np.asarray(W), np.asarray(S)
    if not (X.ndim == W.ndim == S.ndim == 1 and len(X) == len(W) == len(S)):
        raise ValueError(
            f"line {name!r}: X, W and S must be one-dimensional arrays of one length, "
            f"got shapes {X.shape}, {W.shape}, {S.shape}"
        )
    return X, W, S


def plot_lines(
    waves: Mapping[str, Any] | Sequence[Any],
    *,
    lines: Iterable[str] | None = None,
    t_range: Sequence[float] | None = None,
    unit: str | None = None,
    ax: Axes | Sequence[Axes] | None = None,
    title: str | None = None,
) -> Figure:
    """Draw sampled lines one above the other on a shared time axis.

    Each row shows one line: the in-phase part ``W.real`` (I) and the
    quadrature part ``W.imag`` (Q) of its waveform, and the envelope ``|S|``
    (dashed, grey), labelled with the line's name.

    Parameters
    ----------
    waves : mapping or triple
        Line name -> ``(X, W, S)`` as returned by
        :func:`tarvix.wavesmith.pdc2pulse` for that line (rows in the
        mapping's order), or a single ``(X, W, S)``, drawn as the row "line".
    lines : iterable of str, optional
        The names of ``waves`` to draw, in this order (default: all).
    t_range : (float, float), optional
        Zoom: only the samples with ``t0 <= X <= t1`` (seconds) are drawn, and
        the time axis spans exactly this range.
    unit : {"ns", "us", "µs", "ms", "s"}, optional
        Unit of the time axis; by default ns when the drawn span is below
        2 µs, µs otherwise.
    ax : matplotlib Axes or sequence of Axes, optional
        Where to draw: one Axes per row, in row order (a single Axes when
        there is one row). The rows keep their own y scales; the caller's
        axes are not linked. By default a new figure with one row per line
        and a shared time axis is made.
    title : str, optional
        Title above the first row.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on (the figure of the first Axes when ``ax`` is given).

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    KeyError
        If a name of ``lines`` is not a key of ``waves``.
    TypeError
        If an entry is not a triple of arrays, or ``t_range`` not a pair of numbers.
    ValueError
        If there is nothing to draw, X, W and S of a line differ in length,
        ``t_range`` is empty, ``unit`` is unknown, or ``ax`` does not hold one
        Axes per row.

    Examples
    --------
    >>> from tarvix.plot import plot_lines
    >>> from tarvix.wavesmith import pdc2pulse
    >>> pd = {"pos": 10e-9, "width": 40e-9, "plateau": 0, "amp": 0.5, "shape": "cos",
    ...       "freq": 150e6, "phase": 0, "phase1": 0}
    >>> X, W, S = pdc2pulse([pd], {"N": 200, "srate": 2e9, "offset_global": 0.0})
    >>> fig = plot_lines({"q0_xy": (X, W, S)}, t_range=(0, 60e-9))
    >>> ax = fig.axes[0]
    >>> ax.get_ylabel(), ax.get_xlabel()
    ('q0_xy', 'time (ns)')
    >>> i, q, env = ax.get_lines()
    >>> i.get_label(), q.get_label(), env.get_label()
    ('I', 'Q', '|S|')
    >>> shown = (X >= 0) & (X <= 60e-9)          # the zoom keeps these samples
    >>> bool((env.get_ydata() == abs(S[shown])).all() and len(i.get_xdata()) == shown.sum())
    True
    """
    plt = _pyplot()
    if isinstance(waves, Mapping):
        named = dict(waves)
    elif isinstance(waves, (tuple, list)) and len(waves) == 3:
        named = {"line": waves}
    else:
        raise TypeError(
            f"waves must be a mapping of line name -> (X, W, S) or one (X, W, S), not {type(waves).__name__}"
        )
    names = list(named) if lines is None else [str(n) for n in lines]
    rows = [(n, *_as_xws(n, named[n])) for n in names]
    if not rows:
        raise ValueError("nothing to draw: no lines given")
    rng = _check_range(t_range)
    if rng is not None:
        rows = [(n, *(a[(X >= rng[0]) & (X <= rng[1])] for a in (X, W, S))) for n, X, W, S in rows]
        span = rng[1] - rng[0]
    else:
        starts = [X[0] for _, X, _, _ in rows if len(X)]
        ends = [X[-1] for _, X, _, _ in rows if len(X)]
        span = max(ends) - min(starts) if starts else 0.0
    scale, label = _time_unit(span, unit)

    axes = _axes_list(ax, len(rows), "line")
    if axes is None:
        fig, made = plt.subplots(
            len(rows), 1, sharex=True, squeeze=False, figsize=(10, 1.0 + 1.15 * len(rows)), layout="constrained"
        )
        axes = list(made[:, 0])
    else:
        fig = axes[0].figure
    for a, (name, X, W, S) in zip(axes, rows):
        t = X * scale
        a.plot(t, W.real, color="#1f77b4", lw=1.0, label="I")
        a.plot(t, W.imag, color="#ff7f0e", lw=1.0, label="Q")
        a.plot(t, np.abs(S), color="0.35", lw=1.0, ls="--", label="|S|")
        a.set_ylabel(name, rotation=0, ha="right", va="center")
        a.grid(True, lw=0.4, alpha=0.5)
        a.margins(x=0)
        if rng is not None:
            a.set_xlim(rng[0] * scale, rng[1] * scale)
    axes[-1].set_xlabel(f"time ({label})")
    axes[0].legend(loc="upper right", ncol=3, fontsize="small", frameon=False)
    if title is not None:
        axes[0].set_title(title)
    return fig


def _pulse_items(circ: Any) -> list[tuple[Any, str, dict]]:
    """(instruction, line name, pulse description) of every pulse of a scheduled circuit."""
    if not hasattr(circ, "ins"):
        raise TypeError(f"plot_schedule draws a compiled Circuit, not {type(circ).__name__}")
    items = []
    for k, ins in enumerate(circ.ins):
        if getattr(ins, "lts", None) is None or not hasattr(ins, "pos"):
            raise ValueError(
                f"instruction {k} ({ins}) is not scheduled: run semi_apply and then ASAP or ALAP on the circuit first"
            )
        for line, tracks in ins.lts.items():
            for track in tracks:
                for pd in track:
                    items.append((ins, line, pd))
    return items


def plot_schedule(
    circ: Any,
    *,
    lines: Iterable[str] | None = None,
    t_range: Sequence[float] | None = None,
    unit: str | None = None,
    ax: Axes | None = None,
    title: str | None = None,
) -> Figure:
    """Draw the schedule of a compiled circuit: one row per line, one box per pulse.

    A pulse is a box from its ``pos`` over its duration (``width`` plus
    ``plateau``), labelled with the text form of the instruction it came from
    and coloured by gate name. A zero-length pulse (a virtual Z) is a diamond
    marker at its position. Measurement pulses (gate "M") are hatched red
    boxes with a triangle at their start; the pin instruction of the circuit
    (``pin_gate``, the "PIN" gate, which ``ASAP`` places at ``pin_pos``) is a
    solid vertical line across all rows, and barriers ("B" without line
    tracks) are dotted vertical lines. A box's text is the instruction's text
    form, shortened to the gate name and qubits, then to the gate name, when
    the box is too narrow for it; the box itself (``ax.patches``) keeps the
    whole text form as its label.

    Parameters
    ----------
    circ : tarvix.circuit.Circuit
        A circuit after ``semi_apply`` and ``ASAP`` or ``ALAP``: every
        instruction has its line tracks and position, and the pulse
        descriptions carry absolute positions (seconds). It is only read.
    lines : iterable of str, optional
        The lines to draw, top to bottom (a line without pulses gives an empty
        row). By default every line the circuit uses, in the order in which
        the circuit first uses them.
    t_range : (float, float), optional
        Zoom: the time axis spans exactly ``t0`` to ``t1`` (seconds).
    unit : {"ns", "us", "µs", "ms", "s"}, optional
        Unit of the time axis; by default ns when the span is below 2 µs,
        µs otherwise.
    ax : matplotlib Axes, optional
        One Axes to draw on: row ``i`` (top to bottom) is centred on
        ``y = -i``, with the line names as tick labels. By default a new
        figure is made.
    title : str, optional
        Title of the plot.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on (the figure of ``ax`` when it is given).

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If an instruction has no line tracks or no position (the circuit is
        not scheduled), ``t_range`` is empty or ``unit`` is unknown.
    TypeError
        If ``circ`` is not a circuit, or ``t_range`` not a pair of numbers.

    Examples
    --------
    >>> from tarvix import demo
    >>> from tarvix.circuit import ASAP, semi_apply
    >>> from tarvix.plot import plot_schedule
    >>> dev, circ = demo.example_device(), demo.example_circuit()
    >>> circ = ASAP(semi_apply(circ, dev.rules, dev.qubits_info))
    >>> fig = plot_schedule(circ)
    >>> ax = fig.axes[0]
    >>> [t.get_text() for t in ax.get_yticklabels()][:3]
    ['q0_xy', 'q1_xy', 'q2_xy']
    >>> box = ax.patches[0]
    >>> box.get_label(), box.get_x(), box.get_width()   # X2(0) at 160 ns, 40 ns long
    ('X2(0)', 160.0, 40.0)
    """
    plt = _pyplot()
    from matplotlib.patches import Rectangle

    items = _pulse_items(circ)
    if lines is None:
        names = list(dict.fromkeys(line for _, line, _ in items))
    else:
        names = [str(n) for n in lines]
    row = {name: i for i, name in enumerate(names)}

    rng = _check_range(t_range)
    if rng is not None:
        t0, t1 = rng
    else:
        times = [ins.pos for ins in circ.ins] + [pd["pos"] + pd["width"] + pd["plateau"] for _, _, pd in items]
        times += [pd["pos"] for _, _, pd in items]
        t0, t1 = (min(times), max(times)) if times else (0.0, 0.0)
    scale, label = _time_unit(t1 - t0, unit)

    if ax is None:
        fig, ax = plt.subplots(figsize=(10, 1.0 + 0.45 * max(len(names), 1)), layout="constrained")
    else:
        fig = ax.figure
    colours: dict[str, str] = {}
    box_h = 0.64
    # points per unit of the time axis, to judge whether a label fits in its box
    pad = 0 if rng is not None else 0.02 * (t1 - t0)
    x_lo, x_hi = (t0 - pad) * scale, (t1 + pad) * scale
    width_pt = fig.get_size_inches()[0] * 72 * ax.get_position().width
    pt_per_unit = width_pt / (x_hi - x_lo) if x_hi > x_lo else 0.0
    kinds = set()
    for ins, line, pd in items:
        if line not in row:
            continue
        y = -row[line]
        x = pd["pos"] * scale
        dur = (pd["width"] + pd["plateau"]) * scale
        text = str(ins)
        measure = ins.nm == "M"
        if measure:
            colour = _MEASURE_COLOUR
        else:
            colour = colours.setdefault(ins.nm, _GATE_COLOURS[len(colours) % len(_GATE_COLOURS)])
        if dur > 0:
            kinds.add("measure" if measure else "pulse")
            box = Rectangle(
                (x, y - box_h / 2),
                dur,
                box_h,
                facecolor=colour,
                alpha=0.55 if measure else 0.8,
                edgecolor=colour,
                hatch="//" if measure else None,
                lw=0.8,
                label=text,
                gid="measure" if measure else "pulse",
            )
            ax.add_patch(box)
            shown = _fit_label(ins, dur * pt_per_unit, 7)
            ax.text(x + dur / 2, y, shown, ha="center", va="center", fontsize=7, clip_on=True, gid="label")
            if measure:
                ax.plot([x], [y + box_h / 2], marker="v", color=_MEASURE_COLOUR, ms=7, label=text, gid="measure_mark")
        else:
            kinds.add("virtual")
            ax.plot([x], [y], marker="D", ms=6, color=colour, mec="black", mew=0.6, label=text, gid="virtual")
            ax.text(x, y + 0.12, _fit_label(ins, 0, 6), ha="center", va="bottom", fontsize=6, clip_on=True, gid="label")
    y_top, y_bottom = 0.5, -max(len(names), 1) + 0.5
    for ins in circ.ins:
        if ins.nm == "B" and not ins.lts:
            kinds.add("barrier")
            x = ins.pos * scale
            ax.plot([x, x], [y_bottom, y_top], color="0.5", ls=":", lw=1.2, label=str(ins), gid="barrier")
    if hasattr(circ, "pin_pos"):
        kinds.add("pin")
        x = circ.pin_gate.pos * scale  # pin_pos under ASAP; ALAP leaves the pin where it falls
        ax.plot([x, x], [y_bottom, y_top], color=_PIN_COLOUR, lw=1.4, label=str(circ.pin_gate), gid="pin")
        ax.annotate(
            "PIN",
            (x, y_top),
            xytext=(2, -2),
            textcoords="offset points",
            ha="left",
            va="top",
            fontsize=8,
            fontweight="bold",
            color=_PIN_COLOUR,
        )
    ax.set_yticks([-i for i in range(len(names))], names)
    ax.set_ylim(y_bottom, y_top)
    if x_hi > x_lo:
        ax.set_xlim(x_lo, x_hi)
    ax.set_xlabel(f"time ({label})")
    ax.grid(True, axis="x", lw=0.4, alpha=0.5)
    for i in range(len(names)):
        ax.axhline(-i, color="0.85", lw=0.6, zorder=0)
    if title is not None:
        ax.set_title(title)
    _schedule_legend(ax, kinds)
    return fig


def _fit_label(ins: Any, room_pt: float, fontsize: float) -> str:
    """The instruction's text form, or a shorter form of it when the room (points) is too small.

    Tried in turn: the text form, the gate name with the qubits, the gate name.
    """
    full = str(ins)
    short = f"{ins.nm}({','.join(str(q) for q in ins.qubits)})"
    for text in (full, short):
        if len(text) * 0.62 * fontsize + 4 <= room_pt:
            return text
    return str(ins.nm)


def _schedule_legend(ax: Any, kinds: set[str]) -> None:
    """A key to the kinds of marks drawn (pulses, virtual Z, measurement, pin, barrier)."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    key = {
        "pulse": Patch(facecolor="0.7", edgecolor="0.5", label="pulse (box: position, duration)"),
        "virtual": Line2D(
            [], [], ls="", marker="D", color="0.7", mec="black", mew=0.6, label="zero length (virtual Z)"
        ),
        "measure": Patch(
            facecolor=_MEASURE_COLOUR, alpha=0.55, hatch="//", edgecolor=_MEASURE_COLOUR, label="measurement"
        ),
        "pin": Line2D([], [], color=_PIN_COLOUR, lw=1.4, label="pin"),
        "barrier": Line2D([], [], color="0.5", ls=":", lw=1.2, label="barrier"),
    }
    handles = [h for k, h in key.items() if k in kinds]
    if handles:
        ax.legend(
            handles=handles,
            loc="upper center",
            bbox_to_anchor=(0.5, 0),
            borderaxespad=3.6,  # below the tick labels and the axis label, whatever the height
            ncol=len(handles),
            fontsize="small",
            frameon=False,
        )
