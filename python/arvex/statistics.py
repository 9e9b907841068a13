"""Reading the statistics text that ``arvex-core --timing FILE`` writes.

Every duration in that text is printed with four decimals in the largest unit that keeps it at
least 1 (s, ms, µs or ns); here they all become nanoseconds as floats.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from .errors import ArvexError

_UNIT_NS = {"s": 1e9, "ms": 1e6, "µs": 1e3, "ns": 1.0}
_DURATION = r"([0-9]+(?:\.[0-9]+)?)(s|ms|µs|ns)"


def parse_duration_ns(text: str) -> float:
    """``"1.5000ms"`` → 1500000.0."""
    match = re.fullmatch(_DURATION, text.strip())
    if not match:
        raise ArvexError(f"not a duration: {text!r}")
    return float(match.group(1)) * _UNIT_NS[match.group(2)]


@dataclass(frozen=True)
class WorkerShare:
    executions: int
    percent: float
    total_ns: float


@dataclass(frozen=True)
class TaskStatistics:
    """One kernel's figures over the steady-state frames."""

    name: str
    workers: int
    executions: int
    avg_per_frame_ns: float
    avg_ns: float
    std_ns: float
    min_ns: float
    max_ns: float
    total_ns: float
    by_worker: dict[str, WorkerShare]


@dataclass(frozen=True)
class SystemTaskStatistics:
    """One kind of a resolution thread's own work ("Preparation", "Slot Check", ...)."""

    name: str
    executions: int
    avg_ns: float
    std_ns: float
    min_ns: float
    max_ns: float
    total_ns: float


@dataclass
class Statistics:
    """The statistics text, parsed. Frame figures are None when no frame was timed."""

    name: str = ""
    total_slots: int = 0
    timing_method: str = ""
    total_frames: int = 0
    frames_per_slot: dict[int, int] = field(default_factory=dict)
    excluded_frames: int = 0
    steady_frames: int = 0
    total_runtime_ns: float | None = None
    avg_frame_ns: float | None = None
    std_frame_ns: float | None = None
    min_frame_ns: float | None = None
    max_frame_ns: float | None = None
    total_compute_ns: float | None = None
    avg_compute_per_frame_ns: float | None = None
    tasks: dict[str, TaskStatistics] = field(default_factory=dict)
    # Resolution thread index → its work by name.
    resolution_threads: dict[int, dict[str, SystemTaskStatistics]] = field(default_factory=dict)


_TASK = re.compile(r"  Task '(.*)' - Workers: (\d+), Total Executions: (\d+)")
_TIMING = re.compile(
    rf"    Timing - Avg/Frame: {_DURATION}, Avg/Task: {_DURATION}, Std: {_DURATION}, "
    rf"Min: {_DURATION}, Max: {_DURATION}, Total: {_DURATION}"
)
_WORKER_ITEM = re.compile(rf"([^,:]+): (\d+) \(([0-9.]+)%\) - {_DURATION}")
_THREAD = re.compile(r"  Resolution Thread (\d+) \(Slot \d+\):")
_SYSTEM_TASK = re.compile(
    rf"    Task '(.*)' - Executions: (\d+), Avg: {_DURATION}, Std: {_DURATION}, "
    rf"Min: {_DURATION}, Max: {_DURATION}, Total: {_DURATION}"
)


def _durations(groups: tuple[str, ...]) -> list[float]:
    return [float(groups[i]) * _UNIT_NS[groups[i + 1]] for i in range(0, len(groups), 2)]


def parse_statistics(text: str) -> Statistics:
    """Parses the whole statistics text; raises ArvexError on a line it cannot read."""
    stats = Statistics()
    lines = text.splitlines()
    if not lines or not lines[0].startswith("Time Statistics for "):
        raise ArvexError("not an arvex-core statistics text (it must start with 'Time Statistics for')")
    stats.name = lines[0][len("Time Statistics for "):]
    task: dict | None = None
    thread: dict[str, SystemTaskStatistics] | None = None

    def value(line: str, label: str) -> str:
        return line[len(label):]

    for number, line in enumerate(lines[1:], start=2):
        try:
            if line.startswith("Total Slots: "):
                stats.total_slots = int(value(line, "Total Slots: "))
            elif line.startswith("Timing Method: "):
                stats.timing_method = value(line, "Timing Method: ")
            elif line.startswith("  Total Frames Processed: "):
                stats.total_frames = int(value(line, "  Total Frames Processed: "))
                stats.steady_frames = stats.total_frames
            elif line.startswith("  Frames per Slot:"):
                for item in filter(None, value(line, "  Frames per Slot:").strip().split(", ")):
                    slot, count = re.fullmatch(r"Slot (\d+): (\d+)", item).groups()
                    stats.frames_per_slot[int(slot)] = int(count)
            elif line.startswith("  Excluded Frames (warm-up): "):
                excluded, steady = re.fullmatch(r"  Excluded Frames \(warm-up\): (\d+) \(Steady-state: (\d+) frames\)", line).groups()
                stats.excluded_frames, stats.steady_frames = int(excluded), int(steady)
            elif line.startswith("  Total Runtime: "):
                stats.total_runtime_ns = parse_duration_ns(value(line, "  Total Runtime: "))
            elif line.startswith("  Avg Time Per Frame: "):
                avg, std = re.fullmatch(r"  Avg Time Per Frame: (\S+) \(std: (\S+)\)", line).groups()
                stats.avg_frame_ns, stats.std_frame_ns = parse_duration_ns(avg), parse_duration_ns(std)
            elif line.startswith("  Min/Max Per Frame: "):
                low, high = value(line, "  Min/Max Per Frame: ").split(" / ")
                stats.min_frame_ns, stats.max_frame_ns = parse_duration_ns(low), parse_duration_ns(high)
            elif line.startswith("  Total Compute Time: "):
                stats.total_compute_ns = parse_duration_ns(value(line, "  Total Compute Time: "))
            elif line.startswith("  Avg Compute Time Per Frame: "):
                stats.avg_compute_per_frame_ns = parse_duration_ns(value(line, "  Avg Compute Time Per Frame: "))
            elif match := _TASK.fullmatch(line):
                task = {"name": match.group(1), "workers": int(match.group(2)), "executions": int(match.group(3))}
            elif match := _TIMING.fullmatch(line):
                names = ("avg_per_frame_ns", "avg_ns", "std_ns", "min_ns", "max_ns", "total_ns")
                task.update(zip(names, _durations(match.groups())))
            elif line.startswith("    Worker Summary: "):
                by_worker = {}
                for item in _WORKER_ITEM.finditer(value(line, "    Worker Summary: ")):
                    label, count, percent, amount, unit = item.groups()
                    by_worker[label.strip()] = WorkerShare(int(count), float(percent), float(amount) * _UNIT_NS[unit])
                stats.tasks[task["name"]] = TaskStatistics(**task, by_worker=by_worker)
                task = None
            elif match := _THREAD.fullmatch(line):
                thread = stats.resolution_threads.setdefault(int(match.group(1)), {})
            elif match := _SYSTEM_TASK.fullmatch(line):
                name, executions, *durations = match.groups()
                avg, std, low, high, total = _durations(tuple(durations))
                thread[name] = SystemTaskStatistics(name, int(executions), avg, std, low, high, total)
        except (AttributeError, TypeError, ValueError, ArvexError) as error:
            raise ArvexError(f"statistics line {number} cannot be read: {line!r} ({error})") from None
    return stats


def read_statistics(path: str | Path) -> Statistics:
    """Reads and parses a statistics file."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except OSError as error:
        raise ArvexError(f"cannot read statistics file {path}: {error.strerror or error}") from None
    try:
        return parse_statistics(text)
    except ArvexError as error:
        raise ArvexError(f"{path}: {error}") from None
