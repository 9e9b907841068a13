"""Reading the timeline that ``arvex-core --trace FILE`` writes (Chrome trace-event JSON).

Timestamps stay in microseconds from the run's start, as the file has them. What is kept:
each frame's life on the "frames" track (async begin/end pairs keyed by frame id), every
kernel call on the worker tracks (complete events that carry a frame), and the other complete
events of each track (a resolution thread's own work, post-node calls). Counters and the
receivers' packet events are not needed by anything here and are skipped.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .errors import ArvexError


@dataclass(frozen=True)
class FrameSpan:
    """A frame from taking its slot to its completion; `end_us` is None if it never completed."""

    frame: int
    slot: int
    begin_us: float
    end_us: float | None = None

    @property
    def ended(self) -> bool:
        return self.end_us is not None

    @property
    def latency_us(self) -> float | None:
        return None if self.end_us is None else self.end_us - self.begin_us


@dataclass(frozen=True)
class KernelCall:
    """One call of a node's kernel for one instance of one frame."""

    name: str
    start_us: float
    dur_us: float
    frame: int
    slot: int
    instance: int

    @property
    def end_us(self) -> float:
        return self.start_us + self.dur_us


@dataclass(frozen=True)
class Slice:
    """Work a track did outside any frame's kernel calls ("Preparation", "Slot Check", ...)."""

    name: str
    start_us: float
    dur_us: float


@dataclass
class Trace:
    """A parsed trace. Dicts keyed by track are keyed by the track's name ("worker-0", ...)."""

    frames: dict[int, FrameSpan] = field(default_factory=dict)  # by frame id, ascending
    kernel_calls: dict[str, list[KernelCall]] = field(default_factory=dict)  # worker tracks, in start order
    other_work: dict[str, list[Slice]] = field(default_factory=dict)  # per track, in start order
    thread_names: dict[int, str] = field(default_factory=dict)  # tid -> track name
    dropped_events: int = 0
    source: str = "trace"

    def frame_latencies(self) -> tuple[np.ndarray, np.ndarray]:
        """(frame ids, latencies in µs) of the completed frames, in frame-id order."""
        ended = [span for span in self.frames.values() if span.ended]
        ids = np.array([span.frame for span in ended], dtype=np.int64)
        latencies = np.array([span.latency_us for span in ended], dtype=np.float64)
        return ids, latencies

    def calls_in_frames(self, first: int, last: int) -> dict[str, list[KernelCall]]:
        """Every worker track's calls for frames `first` .. `last` (inclusive); a track
        without any keeps an empty list."""
        return {track: [call for call in calls if first <= call.frame <= last]
                for track, calls in self.kernel_calls.items()}

    @property
    def call_count(self) -> int:
        return sum(len(calls) for calls in self.kernel_calls.values())


def load_trace(source: str | os.PathLike | Mapping[str, Any] | list) -> Trace:
    """Reads a trace file (or its already parsed JSON) into a `Trace`.

    Raises ArvexError, naming the file, for anything that is not a readable trace.
    """
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        try:
            text = path.read_text(encoding="utf-8")
        except OSError as error:
            raise ArvexError(f"cannot read trace {path}: {error.strerror or error}") from None
        except UnicodeDecodeError:
            raise ArvexError(f"{path} is not a trace: not UTF-8 text") from None
        try:
            document = json.loads(text)
        except ValueError as error:
            raise ArvexError(f"{path} is not a trace: not JSON ({error})") from None
        label = str(path)
    else:
        document, label = source, "trace"
    return _parse(document, label)


def _parse(document: Any, label: str) -> Trace:
    # The format allows a bare array of events as well as the object form arvex-core writes.
    if isinstance(document, list):
        events, other = document, {}
    elif isinstance(document, Mapping) and isinstance(document.get("traceEvents"), list):
        events, other = document["traceEvents"], document.get("otherData") or {}
    else:
        raise ArvexError(f"{label} is not a trace: no traceEvents list")

    trace = Trace(source=label)
    dropped = other.get("dropped_events", 0) if isinstance(other, Mapping) else 0
    trace.dropped_events = dropped if isinstance(dropped, int) else 0

    begins: dict[int, tuple[float, int]] = {}
    ends: dict[int, float] = {}
    calls: dict[int, list[KernelCall]] = {}
    work: dict[int, list[Slice]] = {}
    for index, event in enumerate(events):
        if not isinstance(event, Mapping):
            raise ArvexError(f"{label} is not a trace: event {index} is not an object")
        phase = event.get("ph")
        try:
            if phase == "M":
                if event.get("name") == "thread_name":
                    trace.thread_names[int(event["tid"])] = str(event["args"]["name"])
            elif phase == "X":
                tid = int(event.get("tid", 0))
                start, dur = _number(event["ts"]), _number(event.get("dur", 0))
                args = event.get("args") or {}
                name = str(event.get("name", ""))
                if "frame" in args and int(args["frame"]) >= 0:
                    calls.setdefault(tid, []).append(KernelCall(
                        name, start, dur, int(args["frame"]), int(args.get("slot", 0)), int(args.get("instance", 0))))
                else:
                    work.setdefault(tid, []).append(Slice(name, start, dur))
            elif phase in ("b", "e") and event.get("cat") == "frames":
                frame = int(event["id"])
                ts = _number(event["ts"])
                if phase == "b":
                    begins[frame] = (ts, int((event.get("args") or {}).get("slot", 0)))
                else:
                    ends[frame] = ts
        except (KeyError, TypeError, ValueError) as error:
            raise ArvexError(f"{label} is not a trace: event {index} ({phase!r}) is malformed: {error!r}") from None

    # An end whose begin was dropped has no latency; it is left out.
    trace.frames = {frame: FrameSpan(frame, slot, begin, ends.get(frame))
                    for frame, (begin, slot) in sorted(begins.items())}

    names = _track_names(trace.thread_names, set(calls) | set(work))
    worker_tids = sorted({tid for tid in calls} | {tid for tid, name in names.items() if name.startswith("worker-")},
                         key=lambda tid: _natural_key(names[tid]))
    for tid in worker_tids:
        trace.kernel_calls[names[tid]] = sorted(calls.get(tid, []), key=lambda call: call.start_us)
    for tid in sorted(work, key=lambda tid: _natural_key(names[tid])):
        trace.other_work[names[tid]] = sorted(work[tid], key=lambda piece: piece.start_us)
    return trace


def _number(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"not a number: {value!r}")
    return float(value)


def _track_names(thread_names: dict[int, str], tids: set[int]) -> dict[int, str]:
    """A unique name per track: its thread name, with the tid added when two tracks share one."""
    tids = tids | set(thread_names)
    raw = {tid: thread_names.get(tid, f"thread-{tid}") for tid in tids}
    counts: dict[str, int] = {}
    for name in raw.values():
        counts[name] = counts.get(name, 0) + 1
    return {tid: name if counts[name] == 1 else f"{name} (tid {tid})" for tid, name in raw.items()}


def _natural_key(name: str) -> list:
    # "worker-10" after "worker-9"
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]
