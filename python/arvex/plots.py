"""Plots of a run: frame latency, kernel time per node, worker utilisation and a Gantt chart of
a few frames, from the JSON report (``--report``) and the trace (``--trace``).

Figures are drawn on the Agg canvas directly, without pyplot, so nothing global in matplotlib
changes and no display is needed. Each plot function writes PNG or SVG as the path's suffix
says and returns the path; one with nothing to draw raises `EmptyPlotError`.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Patch
from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator

from .errors import ArvexError
from .trace import KernelCall, Trace, load_trace

FORMATS = ("png", "svg")
# Frames the Gantt chart shows when no window is asked for.
DEFAULT_GANTT_FRAMES = 4
# What write_plots gives as the reason for the plots it cannot draw without a trace.
NEEDS_TRACE = "needs per-frame data from a trace"

_MEAN_COLOUR = "#4c72b0"
_P99_COLOUR = "#dd8452"
_OTHER_CALLS = "#c8c8c8"
_FRAME_COLOUR = "#a6c8e8"
_BUSY_WINDOWS = 60
_MOST_BUSY_LINES = 4


class _NodeTimes(NamedTuple):
    name: str
    mean_us: float
    p99_us: float
    on_critical_path: bool


class EmptyPlotError(ArvexError):
    """The data holds nothing the plot could draw (no nodes, no completed frames, no calls)."""


class WrittenPlots(dict):
    """Plot name → path of every plot written; `skipped` maps the others to the reason."""

    def __init__(self) -> None:
        super().__init__()
        self.skipped: dict[str, str] = {}


def plot_latency(latencies_us: Sequence[float] | np.ndarray, path: str | os.PathLike,
                 p50: float | None = None, p99: float | None = None) -> Path:
    """Histogram and cumulative distribution of frame latencies, with p50 and p99 marked.

    Without `p50`/`p99` they are computed from the data (by the report's rule); given (the
    report's steady-state figures), those are marked and the legend says where they come from.
    """
    values = _finite(latencies_us)
    if values.size == 0:
        raise EmptyPlotError("no frame latencies to plot")
    values.sort()
    if p50 is None and p99 is None:
        source = f"of these {values.size} frames"
        p50, p99 = _percentile(values, 0.5), _percentile(values, 0.99)
    else:
        source = "report, steady-state frames"
    log_x = values[0] > 0 and values[-1] / values[0] > 20

    fig = _figure(11, 4.5)
    histogram, cdf = fig.subplots(1, 2)
    if log_x:
        bins = np.geomspace(values[0], values[-1], _bin_count(values.size) + 1)
    else:
        bins = _bin_count(values.size)
    histogram.hist(values, bins=bins, color=_MEAN_COLOUR, edgecolor="white", linewidth=0.5)
    histogram.set_ylabel("frames")
    histogram.set_title("Histogram")
    fraction = np.arange(1, values.size + 1) / values.size
    cdf.step(values, fraction, where="post", color=_MEAN_COLOUR)
    cdf.set_ylim(0, 1.02)
    cdf.set_ylabel("fraction of frames at or below")
    cdf.set_title("Cumulative distribution")
    for axes in (histogram, cdf):
        if log_x:
            axes.set_xscale("log")
            _plain_log_ticks(axes.xaxis)
        axes.set_xlabel("frame latency (µs)")
        axes.grid(alpha=0.3)
        for value, label, style in ((p50, "p50", "--"), (p99, "p99", ":")):
            if value is not None and math.isfinite(value):
                axes.axvline(value, color="black" if label == "p50" else "#c44e52", linestyle=style,
                             linewidth=1.5, label=f"{label} = {value:,.1f} µs ({source})")
    cdf.legend(loc="lower right", fontsize="small")
    fig.suptitle(f"Frame latency, {values.size} frames (from slot assignment to completion)")
    return _save(fig, path)


def plot_latency_over_frames(frame_ids: Sequence[int] | np.ndarray, latencies_us: Sequence[float] | np.ndarray,
                             path: str | os.PathLike) -> Path:
    """Each frame's latency against its frame id, with the median drawn across."""
    ids = np.asarray(frame_ids, dtype=np.float64)
    values = np.asarray(latencies_us, dtype=np.float64)
    if ids.shape != values.shape or ids.ndim != 1:
        raise ArvexError(f"{ids.size} frame ids for {values.size} latencies")
    keep = np.isfinite(values)
    ids, values = ids[keep], values[keep]
    if values.size == 0:
        raise EmptyPlotError("no frame latencies to plot")

    fig = _figure(11, 4.5)
    axes = fig.subplots()
    axes.plot(ids, values, color=_MEAN_COLOUR, linewidth=0.8, marker="o", markersize=3, label="frame latency")
    median = _percentile(np.sort(values), 0.5)
    axes.axhline(median, color="black", linestyle="--", linewidth=1, label=f"median = {median:,.1f} µs")
    if values.min() > 0 and values.max() / values.min() > 20:
        axes.set_yscale("log")
        _plain_log_ticks(axes.yaxis)
    axes.set_xlabel("frame id")
    axes.set_ylabel("frame latency (µs)")
    axes.grid(alpha=0.3)
    axes.legend(loc="upper right", fontsize="small")
    axes.set_title(f"Frame latency by frame ({values.size} frames)")
    return _save(fig, path)


def plot_node_times(report: Mapping[str, Any] | str | os.PathLike, path: str | os.PathLike) -> Path:
    """Mean and p99 execution time per node as grouped bars, in the report's order (largest
    total time first); nodes on the critical path are named in bold."""
    report, label = _as_report(report)
    nodes = _report_nodes(report, label)
    if not nodes:
        raise EmptyPlotError(f"{label} has no per-node statistics")

    count = len(nodes)
    fig = _figure(10, min(2.0 + 0.45 * count, 40))
    axes = fig.subplots()
    rows = np.arange(count)
    height = 0.38
    mean_bars = axes.barh(rows - height / 2, [node.mean_us for node in nodes], height, color=_MEAN_COLOUR,
                          label="mean")
    p99_bars = axes.barh(rows + height / 2, [node.p99_us for node in nodes], height, color=_P99_COLOUR,
                         label="p99")
    if count <= 40:
        for bars in (mean_bars, p99_bars):
            axes.bar_label(bars, labels=[_short(value) for value in bars.datavalues], padding=2, fontsize="x-small")
        axes.margins(x=0.12)
    axes.set_yticks(rows, [node.name for node in nodes])
    for tick, node in zip(axes.get_yticklabels(), nodes):
        if node.on_critical_path:
            tick.set_fontweight("bold")
    axes.invert_yaxis()
    axes.set_xlabel("execution time per call (µs)")
    axes.grid(axis="x", alpha=0.3)
    handles = [mean_bars, p99_bars]
    if any(node.on_critical_path for node in nodes):
        handles.append(Patch(visible=False, label="bold: on the critical path"))
    # Beside the axes: inside, it would hide a bar whatever corner it took.
    axes.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    axes.set_title("Kernel execution time per node (steady-state frames, by total time)")
    return _save(fig, path)


def plot_worker_utilisation(report: Mapping[str, Any] | str | os.PathLike, path: str | os.PathLike,
                            trace: Trace | str | os.PathLike | None = None) -> Path:
    """The report's busy percentage per worker; with a trace, also each worker track's busy
    share of the time over the run."""
    report, label = _as_report(report)
    busy = _report_busy(report, label)
    trace = _as_trace(trace)
    if not busy and trace is None:
        raise EmptyPlotError(f"{label} has no worker utilisation")

    fig = _figure(13 if trace is not None else 7, 4.5)
    panels = fig.subplots(1, 2 if trace is not None else 1, squeeze=False,
                          width_ratios=[1, 2] if trace is not None else None)[0]
    bars_axes = panels[0]
    if busy:
        # The report's list is indexed by the core each worker is pinned to; cores without a
        # worker read 0.
        bars = bars_axes.bar(range(len(busy)), busy, color=_MEAN_COLOUR)
        bars_axes.bar_label(bars, labels=[f"{value:.1f}%" for value in busy], padding=2, fontsize="small")
        bars_axes.set_xticks(range(len(busy)), [f"core {core}" for core in range(len(busy))],
                             rotation=45 if len(busy) > 8 else 0)
        top = max((value for value in busy if math.isfinite(value)), default=0.0)
        bars_axes.set_ylim(0, max(top * 1.15, 1.0))
    else:
        _note(bars_axes, "the report has no worker utilisation")
    bars_axes.set_xlabel("worker, by the core it runs on")
    bars_axes.set_ylabel("busy time (% of summed frame latency)")
    bars_axes.set_title("Worker busy time (report)")
    bars_axes.grid(axis="y", alpha=0.3)

    if trace is not None:
        _draw_busy_over_time(fig, panels[1], trace)
    fig.suptitle("Worker utilisation")
    return _save(fig, path)


def plot_gantt(trace: Trace | str | os.PathLike, path: str | os.PathLike,
               frames: tuple[int, int] | None = None) -> Path:
    """Kernel calls per worker track over time for frames `first` .. `last` (inclusive; by
    default a few frames in the middle of the run), coloured by node, with the frames' spans
    above. Calls of other frames in the same time are drawn grey."""
    trace = _as_trace(trace)
    if frames is None:
        frames = default_gantt_window(trace)
        if frames is None:
            raise EmptyPlotError(f"{trace.source} has no kernel calls")
    first, last = frames
    chosen = _calls_in_window(trace, first, last)
    spans = [span for frame, span in trace.frames.items() if first <= frame <= last]

    calls = [call for track in chosen.values() for call in track]
    start = min([call.start_us for call in calls] + [span.begin_us for span in spans])
    end = max([call.end_us for call in calls] + [span.end_us for span in spans if span.end_us is not None])
    width = end - start or 1.0

    # Rows from the top: one per slot the frames took, then one per worker track.
    slots = sorted({span.slot for span in spans})
    tracks = list(chosen)
    labels = [f"frames, slot {slot}" for slot in slots] + tracks
    row = {label: index for index, label in enumerate(labels)}
    node_names = list(dict.fromkeys(call.name for call in sorted(calls, key=lambda call: call.start_us)))
    colours = _node_colours(node_names)

    fig = _figure(13, 1.6 + 0.55 * len(labels))
    axes = fig.subplots()
    bar = 0.7
    any_other = False
    for span in spans:
        stop = span.end_us if span.end_us is not None else end
        y = row[f"frames, slot {span.slot}"]
        axes.broken_barh([(span.begin_us - start, stop - span.begin_us)], (y - bar / 2, bar),
                         facecolor=_FRAME_COLOUR, edgecolor="#4a7fb0", linewidth=0.8)
        if stop - span.begin_us > 0.08 * width:  # a label wider than its bar would hide its neighbours'
            axes.text((span.begin_us + stop) / 2 - start, y,
                      f"frame {span.frame}" + ("" if span.ended else " (not completed)"),
                      ha="center", va="center", fontsize="small", clip_on=True)
    for track in tracks:
        y = row[track]
        others = [(call.start_us - start, call.dur_us) for call in trace.kernel_calls[track]
                  if not first <= call.frame <= last and call.end_us >= start and call.start_us <= end]
        if others:
            any_other = True
            # Edges keep sub-pixel calls visible.
            axes.broken_barh(others, (y - bar / 2, bar), facecolor=_OTHER_CALLS, edgecolor=_OTHER_CALLS, linewidth=0.6)
        for name in node_names:
            pieces = [(call.start_us - start, call.dur_us) for call in chosen[track] if call.name == name]
            if pieces:
                axes.broken_barh(pieces, (y - bar / 2, bar), facecolor=colours[name], edgecolor=colours[name],
                                 linewidth=0.6)
    axes.set_yticks(range(len(labels)), labels)
    axes.set_ylim(len(labels) - 0.5, -0.5)
    axes.set_xlim(-0.01 * width, width * 1.01)
    axes.set_xlabel(f"time (µs) from {start / 1000:,.3f} ms into the run")
    axes.grid(axis="x", alpha=0.3)
    handles = [Patch(color=colours[name], label=name) for name in node_names]
    if any_other:
        handles.append(Patch(color=_OTHER_CALLS, label="other frames' calls"))
    handles.append(Patch(facecolor=_FRAME_COLOUR, edgecolor="#4a7fb0", label="frame in its slot"))
    axes.legend(handles=handles, title="node", loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small",
                title_fontsize="small", frameon=False)
    window = f"frame {first}" if first == last else f"frames {first}-{last}"
    axes.set_title(f"Kernel calls per worker, {window} ({sum(len(track) for track in chosen.values())} calls)")
    return _save(fig, path)


def default_gantt_window(trace: Trace, count: int = DEFAULT_GANTT_FRAMES) -> tuple[int, int] | None:
    """`count` consecutive frames around the middle of the run (completed frames preferred);
    None when the trace has no kernel calls."""
    called = {call.frame for calls in trace.kernel_calls.values() for call in calls}
    if not called:
        return None
    ended = [frame for frame, span in trace.frames.items() if span.ended and frame in called]
    candidates = ended or sorted(called)
    middle = len(candidates) // 2
    low = max(0, min(middle - count // 2, len(candidates) - count))
    chosen = candidates[low:low + count]
    return chosen[0], chosen[-1]


def write_plots(report: Mapping[str, Any] | str | os.PathLike, out_dir: str | os.PathLike,
                trace: Trace | str | os.PathLike | None = None, fmt: str = "png",
                frames: tuple[int, int] | None = None) -> WrittenPlots:
    """Writes every plot the report (and trace) allow into `out_dir` as ``<name>.<fmt>``.

    Returns name → path of the plots written; its `skipped` maps each plot not drawn to the
    reason (`NEEDS_TRACE` without a trace; nothing to draw otherwise). A `frames` window with
    no calls in it raises `EmptyPlotError` before anything is written, since it was asked for.
    """
    fmt = fmt.lower()
    if fmt not in FORMATS:
        raise ArvexError(f"unknown plot format {fmt!r}: use png or svg")
    report, label = _as_report(report)
    # A malformed report is an error, found before anything is written.
    _report_nodes(report, label)
    _report_busy(report, label)
    trace = _as_trace(trace)
    if frames is not None:
        if trace is None:
            raise ArvexError("a frame window needs a trace")
        # Asked for, so an empty window is an error, found before anything is written.
        _calls_in_window(trace, *frames)
    out = Path(out_dir)
    if out.exists() and not out.is_dir():
        raise ArvexError(f"cannot write plots into {out}: not a directory")
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ArvexError(f"cannot create {out}: {error.strerror or error}") from None

    written = WrittenPlots()

    def draw(name: str, plot, *args, **kwargs) -> None:
        try:
            written[name] = plot(*args, out / f"{name}.{fmt}", **kwargs)
        except EmptyPlotError as error:
            written.skipped[name] = str(error)

    draw("node_times", plot_node_times, report)
    draw("worker_utilisation", plot_worker_utilisation, report, trace=trace)
    if trace is None:
        for name in ("latency", "latency_over_frames", "gantt"):
            written.skipped[name] = NEEDS_TRACE
        return written
    ids, latencies = trace.frame_latencies()
    if latencies.size:
        summary = report.get("summary")
        summary = summary if isinstance(summary, Mapping) else {}
        p50, p99 = _optional_number(summary.get("p50_latency_us")), _optional_number(summary.get("p99_latency_us"))
        draw("latency", plot_latency, latencies, p50=p50, p99=p99)
        draw("latency_over_frames", plot_latency_over_frames, ids, latencies)
    else:
        for name in ("latency", "latency_over_frames"):
            written.skipped[name] = f"{trace.source} has no completed frames"
    draw("gantt", plot_gantt, trace, frames=frames)
    return written


# --- inputs ---------------------------------------------------------------------------------

def _as_report(report: Mapping[str, Any] | str | os.PathLike) -> tuple[Mapping[str, Any], str]:
    if isinstance(report, Mapping):
        return report, "report"
    path = Path(report)
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except OSError as error:
        raise ArvexError(f"cannot read report {path}: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ArvexError(f"{path} is not a performance report: not JSON ({error})") from None
    if not isinstance(document, Mapping):
        raise ArvexError(f"{path} is not a performance report: not a JSON object")
    return document, str(path)


def _as_trace(trace: Trace | str | os.PathLike | None) -> Trace | None:
    if trace is None or isinstance(trace, Trace):
        return trace
    return load_trace(trace)


def _report_nodes(report: Mapping[str, Any], label: str) -> list[_NodeTimes]:
    """The per-node figures, in the report's order."""
    nodes = report.get("per_node")
    if not isinstance(nodes, list):
        raise ArvexError(f"{label} is not a performance report: no per_node list")
    result = []
    for index, node in enumerate(nodes):
        if not isinstance(node, Mapping) or not isinstance(node.get("name"), str):
            raise ArvexError(f"{label}: per_node[{index}] is not a node with a name")
        where = f"{label}: per_node[{index}] ({node['name']})"
        result.append(_NodeTimes(node["name"], _node_figure(node, "mean_exec_us", where),
                                 _node_figure(node, "p99_exec_us", where), bool(node.get("on_critical_path", False))))
    return result


def _node_figure(node: Mapping[str, Any], key: str, where: str) -> float:
    if key not in node:
        raise ArvexError(f"{where} has no {key}")
    try:
        return _value(node[key])
    except TypeError:
        raise ArvexError(f"{where}: {key} is not a number") from None


def _report_busy(report: Mapping[str, Any], label: str) -> list[float]:
    utilisation = report.get("resource_utilization")
    busy = utilisation.get("worker_busy_pct") if isinstance(utilisation, Mapping) else None
    if not isinstance(busy, list):
        raise ArvexError(f"{label} is not a performance report: no resource_utilization.worker_busy_pct list")
    try:
        return [_value(value) for value in busy]
    except TypeError:
        raise ArvexError(f"{label}: worker_busy_pct holds something that is not a number") from None


def _value(value: Any) -> float:
    # The report writes a value that is not finite as null.
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"not a number: {value!r}")
    return float(value)


def _optional_number(value: Any) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


# --- figures --------------------------------------------------------------------------------

def _figure(width: float, height: float) -> Figure:
    fig = Figure(figsize=(width, height), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _save(fig: Figure, path: str | os.PathLike) -> Path:
    path = Path(path)
    fmt = path.suffix.lower().lstrip(".")
    if fmt not in FORMATS:
        raise ArvexError(f"cannot write {path}: plots are written as .png or .svg")
    # No date in the file, so the same data writes the same bytes.
    metadata = {"Date": None} if fmt == "svg" else {}
    try:
        fig.savefig(path, format=fmt, metadata=metadata)
    except OSError as error:
        raise ArvexError(f"cannot write {path}: {error.strerror or error}") from None
    return path


def _draw_busy_over_time(fig: Figure, axes, trace: Trace) -> None:
    """Each worker track's busy share of fixed windows across the run: a line per track, or
    with many tracks a heat map with a row per track, where lines would be a tangle."""
    tracks = {name: calls for name, calls in trace.kernel_calls.items() if calls}
    axes.set_title("Busy share over time (trace)")
    if not tracks:
        _note(axes, "no kernel calls in the trace")
        return
    starts = [calls[0].start_us for calls in tracks.values()] + [span.begin_us for span in trace.frames.values()]
    ends = [max(call.end_us for call in calls) for calls in tracks.values()]
    ends += [span.end_us for span in trace.frames.values() if span.end_us is not None]
    begin, finish = min(starts), max(ends)
    edges = np.linspace(begin, max(finish, begin + 1.0), _BUSY_WINDOWS + 1)
    width_us = edges[1] - edges[0]
    busy = [np.diff(_busy_until(calls, edges)) / width_us * 100.0 for calls in tracks.values()]
    axes.set_xlabel(f"time into the run (ms), in windows of {_short(width_us)} µs")
    if len(tracks) <= _MOST_BUSY_LINES:
        for name, share in zip(tracks, busy):
            axes.stairs(share, edges / 1000.0, label=name, linewidth=1.5)
        axes.set_ylim(0, 105)
        axes.set_ylabel("busy (% of window)")
        axes.grid(alpha=0.3)
        axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
        return
    mesh = axes.pcolormesh(edges / 1000.0, np.arange(len(tracks) + 1) - 0.5, np.array(busy), vmin=0.0, vmax=100.0,
                           cmap="viridis", shading="flat")
    axes.set_yticks(range(len(tracks)), list(tracks))
    axes.invert_yaxis()
    fig.colorbar(mesh, ax=axes, label="busy (% of window)", pad=0.01)


def _busy_until(calls: list[KernelCall], times: np.ndarray) -> np.ndarray:
    """Kernel time of one track from the start up to each of `times` (sorted).

    A thread runs one call at a time, so at most one call straddles each time.
    """
    starts = np.array([call.start_us for call in calls])
    durations = np.array([call.dur_us for call in calls])
    ends = starts + durations
    done = np.concatenate(([0.0], np.cumsum(durations)))
    finished = np.searchsorted(ends, times, side="right")
    total = done[finished]
    straddling = finished < len(calls)
    index = finished[straddling]
    total[straddling] += np.clip(times[straddling] - starts[index], 0.0, durations[index])
    return total


def _plain_log_ticks(axis) -> None:
    # "200, 500, 1,000" reads better than powers of ten over the one or two decades latencies span.
    axis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    axis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}" if value >= 1 else f"{value:g}"))
    axis.set_minor_locator(NullLocator())


def _note(axes, text: str) -> None:
    axes.text(0.5, 0.5, text, ha="center", va="center", transform=axes.transAxes, color="grey")
    axes.set_xticks([])
    axes.set_yticks([])


def _node_colours(names: list[str]) -> dict[str, Any]:
    from matplotlib import colormaps

    palette = colormaps["tab10" if len(names) <= 10 else "tab20"]
    return {name: palette(index % palette.N) for index, name in enumerate(names)}


def _calls_in_window(trace: Trace, first: int, last: int) -> dict[str, list[KernelCall]]:
    """`trace.calls_in_frames`, refusing a window without any."""
    if first > last:
        raise ArvexError(f"frame window {first}-{last} is empty: the first frame comes after the last")
    chosen = trace.calls_in_frames(first, last)
    if not any(chosen.values()):
        ids = sorted({call.frame for calls in trace.kernel_calls.values() for call in calls})
        held = f"the trace has calls of frames {ids[0]}-{ids[-1]}" if ids else "the trace has no kernel calls"
        raise EmptyPlotError(f"no kernel calls in frames {first}-{last} ({held})")
    return chosen


# --- numbers --------------------------------------------------------------------------------

def _finite(values: Sequence[float] | np.ndarray) -> np.ndarray:
    array = np.asarray(values, dtype=np.float64).ravel()
    return array[np.isfinite(array)]


def _percentile(ascending: np.ndarray, q: float) -> float:
    """The report's rule: the value at the index nearest (count - 1) × q, halves rounded up."""
    last = ascending.size - 1
    return float(ascending[min(int(math.floor(last * q + 0.5)), last)])


def _bin_count(count: int) -> int:
    return int(min(60, max(10, math.sqrt(count) * 2)))


def _short(value: float) -> str:
    if not math.isfinite(value):
        return "n/a"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.3g}"
