"""Running a graph with ``arvex-core`` and collecting what the run wrote.

The program runs in a directory of its own (a fresh temporary one unless `workdir` is given),
which keeps the graph file, the log and every requested output; the `RunResult` names them all.
The program gets its own process group, so a Ctrl-C in a terminal reaches Python only: Python
then asks the program to stop once (SIGINT), which lets it finish the frames in flight and write
its files, and raises `RunInterrupted` carrying the result.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Mapping

from .errors import ArvexError, CoreNotFoundError, RunError
from .statistics import Statistics, read_statistics

CORE_NAME = "arvex-core"
# Where a CMake build of the repository puts the program, best build first.
_BUILD_TREES = ("build/release", "build/debug", "build/tsan")
_STOPPED_BY = re.compile(r"Stopped by \w+: (\d+) of \d+ frames completed")
# The line every run logs at its end (`from` says where a frame's time starts).
_FRAME_LATENCY = re.compile(r"frame latency frames=(\d+) p50_us=([0-9.]+) p99_us=([0-9.]+) max_us=([0-9.]+) "
                            r'from="([^"]*)"')
# How long a stopped program may take to finish its frames and write its files.
_STOP_GRACE_S = 30.0


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during `run`: the program was stopped cleanly; `result` holds what it wrote."""

    def __init__(self, result: RunResult):
        super().__init__("arvex-core stopped by KeyboardInterrupt")
        self.result = result


def _repository_roots() -> list[Path]:
    """The source tree this package sits in (when used from a checkout), then the working
    directory and its parents."""
    roots = [Path(__file__).resolve().parents[2]]
    cwd = Path.cwd().resolve()
    roots += [cwd, *cwd.parents]
    return list(dict.fromkeys(roots))


def find_core(path: str | os.PathLike | None = None) -> Path:
    """Finds arvex-core: `path`, else $ARVEX_CORE, else PATH, else a build tree of the
    repository (build/release, build/debug, build/tsan). The path is absolute: the program
    runs in a directory of its own."""
    return _find_core(path).resolve()


def _find_core(path: str | os.PathLike | None) -> Path:
    if path is not None:
        candidate = Path(path)
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
        raise CoreNotFoundError(f"{candidate} is not an executable arvex-core")
    if env := os.environ.get("ARVEX_CORE"):
        candidate = Path(env)
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
        raise CoreNotFoundError(f"ARVEX_CORE={env} is not an executable arvex-core")
    if on_path := shutil.which(CORE_NAME):
        return Path(on_path)
    tried = []
    for root in _repository_roots():
        for tree in _BUILD_TREES:
            candidate = root / tree / "src" / "program" / CORE_NAME
            if candidate.is_file() and os.access(candidate, os.X_OK):
                return candidate
            tried.append(str(candidate))
    raise CoreNotFoundError(
        f"{CORE_NAME} not found: pass core=..., set ARVEX_CORE, put it on PATH or build the "
        f"repository (make demo builds build/release); looked in {', '.join(tried[:3])} and "
        f"{len(tried) - 3} more build trees"
    )


@dataclass(frozen=True)
class FrameLatency:
    """The frame latency a run logs at its end, with or without timing: the frames it counts
    (those past `exclude_frames`, none given up), their p50, p99 and maximum in µs, and where a
    frame's time starts ("first packet received" with a network source, else "slot taken")."""

    frames: int
    p50_us: float
    p99_us: float
    max_us: float
    measured_from: str


@dataclass
class RunResult:
    """What one run of arvex-core did and wrote."""

    command: list[str]
    status: int
    workdir: Path
    # Every file of the run by role: "graph", "log", "stderr", and when asked "timing",
    # "report", "trace".
    files: dict[str, Path] = field(default_factory=dict)
    stderr: str = ""
    error: str | None = None
    frames_completed: int = 0
    elapsed_s: float = 0.0
    interrupted: bool = False
    statistics: Statistics | None = None
    report: dict[str, Any] | None = None
    # From the log; None when the run counted no frame (or ended before it could say).
    frame_latency: FrameLatency | None = None
    _trace: Any = field(default=None, repr=False)

    @property
    def ok(self) -> bool:
        return self.status == 0

    @property
    def trace(self):
        """The trace as an `arvex.trace.Trace` (read on first use), or None without one."""
        if self._trace is None and "trace" in self.files and self.files["trace"].exists():
            from .trace import load_trace

            self._trace = load_trace(self.files["trace"])
        return self._trace

    def frame_latencies(self):
        """(frame ids, latencies in µs) from the trace, as numpy arrays."""
        if self.trace is None:
            raise ArvexError("frame latencies come from the trace: run with trace=True")
        return self.trace.frame_latencies()

    def plot(self, out_dir: str | os.PathLike, fmt: str = "png", frames: tuple[int, int] | None = None):
        """Writes every plot the run's report (and trace) allows; see `arvex.plots.write_plots`."""
        if self.report is None:
            raise ArvexError("plots need the report: run with report=True")
        from .plots import write_plots

        return write_plots(self.report, out_dir, trace=self.trace, fmt=fmt, frames=frames)

    def summary(self) -> str:
        """A few lines for a terminal: frames, latency, throughput, the costliest node."""
        lines = [f"arvex-core exit status {self.status}: {self.frames_completed} frames completed in {self.elapsed_s:.2f} s"]
        if self.error:
            lines.append(f"  error: {self.error}")
        if self.report:
            summary = self.report.get("summary", {})
            lines.append(
                "  frame latency p50 {:.1f} µs, p99 {:.1f} µs, mean {:.1f} µs; {:.0f} frames/s over {} steady frames".format(
                    summary.get("p50_latency_us", 0.0), summary.get("p99_latency_us", 0.0),
                    summary.get("avg_latency_us", 0.0), summary.get("throughput_frames_per_sec", 0.0),
                    summary.get("total_frames", 0)))
            nodes = self.report.get("per_node") or []
            if nodes:
                top = max(nodes, key=lambda node: node.get("total_exec_us", 0.0))
                lines.append(f"  most kernel time: '{top['name']}' ({top.get('pct_of_total', 0.0):.1f} %, "
                             f"mean {top.get('mean_exec_us', 0.0):.2f} µs, p99 {top.get('p99_exec_us', 0.0):.2f} µs)")
            for suggestion in (self.report.get("optimization_suggestions") or [])[:3]:
                lines.append(f"  suggestion: {suggestion.get('action', '')}")
        elif self.statistics and self.statistics.avg_frame_ns is not None:
            lines.append(f"  mean frame time {self.statistics.avg_frame_ns / 1e3:.1f} µs over {self.statistics.steady_frames} steady frames")
        elif self.frame_latency:
            latency = self.frame_latency
            lines.append(f"  frame latency p50 {latency.p50_us:.1f} µs, p99 {latency.p99_us:.1f} µs, "
                         f"max {latency.max_us:.1f} µs over {latency.frames} frames (from {latency.measured_from})")
        return "\n".join(lines)

    def cleanup(self) -> None:
        """Removes the run's directory and everything in it."""
        shutil.rmtree(self.workdir, ignore_errors=True)


def _graph_file(graph: Any, workdir: Path) -> Path:
    """Writes the graph (a Graph, a dict, or the path of a graph file) into the run directory."""
    target = workdir / "graph.json"
    if isinstance(graph, (str, os.PathLike)):
        source = Path(graph)
        if not source.is_file():
            raise ArvexError(f"graph file {source} does not exist")
        shutil.copyfile(source, target)
    elif isinstance(graph, Mapping):
        target.write_text(json.dumps(graph, indent=2) + "\n", encoding="utf-8")
    elif hasattr(graph, "to_json"):
        target.write_text(graph.to_json(), encoding="utf-8")
    else:
        raise TypeError(f"run() takes a Graph, a dict or a graph file path, not {type(graph).__name__}")
    return target


def _read_frame_latency(log: Path) -> FrameLatency | None:
    if not log.exists():
        return None
    with log.open("r", encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if "frame latency" in line and (match := _FRAME_LATENCY.search(line)):
                frames, p50, p99, worst, start = match.groups()
                return FrameLatency(int(frames), float(p50), float(p99), float(worst), start)
    return None


def _count_completed_frames(log: Path) -> int:
    if not log.exists():
        return 0
    with log.open("rb") as lines:
        return sum(1 for line in lines if b"slot completed" in line)


def _error_message(status: int, stderr: str) -> str:
    lines = [line for line in stderr.splitlines() if line.strip()]
    if status < 0:  # ended by a signal it did not handle (e.g. one that came during start-up)
        return "\n".join([f"{CORE_NAME} was ended by {_signal_name(-status)}", *lines])
    if not lines:
        return f"{CORE_NAME} ended with status {status} and no message"
    if status == 2:  # a usage error: the parser's first line says what was wrong
        return lines[0]
    return "\n".join(lines)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def run(
    graph: Any,
    *,
    frames: int = 1,
    slots: int = 1,
    workers: int = 1,
    system_threads: int = 1,
    core_offset: int = 0,
    timing: bool = False,
    report: bool = False,
    trace: bool = False,
    exclude_frames: int = 0,
    scheduler: str | None = None,
    coalesce_barriers: bool = False,
    inline_continuation: bool = False,
    batching_size: int | None = None,
    max_runtime: int | None = None,
    dylib: str | os.PathLike | None = None,
    kernel_libraries: Iterable[str | os.PathLike] = (),
    python_path: Iterable[str | os.PathLike] = (),
    extra_args: Iterable[str] = (),
    core: str | os.PathLike | None = None,
    workdir: str | os.PathLike | None = None,
    timeout: float | None = None,
    check: bool = True,
) -> RunResult:
    """Runs `graph` (a Graph, a dict, or a graph file path) through arvex-core.

    The defaults fit a 2-core machine: one resolution thread and one worker from core 0.
    `scheduler` is None (the pool), "custom" or "fifo". `report` also times the run (the report
    is built from the timing data). Python kernels (py_*) are built into the program; the
    modules they load are looked up with `python_path` prepended to PYTHONPATH. `timeout` (seconds) stops the run cleanly and raises RunError.
    With `check` (the default) a failed run raises RunError with the program's message;
    otherwise the result carries it in `error`.
    """
    if scheduler not in (None, "custom", "fifo"):
        raise ValueError(f"scheduler must be None, 'custom' or 'fifo', not {scheduler!r}")
    program = find_core(core)
    # Absolute, since the program runs inside it.
    directory = Path(workdir).resolve() if workdir is not None else Path(tempfile.mkdtemp(prefix="arvex-run-"))
    directory.mkdir(parents=True, exist_ok=True)
    files = {"graph": _graph_file(graph, directory), "log": directory / "arvex.log", "stderr": directory / "stderr.txt"}

    command = [
        str(program), "--json", str(files["graph"]), "--dylib", "" if dylib is None else str(dylib),
        "--workers", str(workers), "--system-threads", str(system_threads), "--core-offset", str(core_offset),
        "--slots", str(slots), "--max-frames", str(frames), "--output", str(files["log"]),
    ]
    for library in kernel_libraries:
        command += ["--kernel-library", str(library)]
    # The report is built from the timing data: without --timing the program writes none.
    if timing or report:
        files["timing"] = directory / "timing.txt"
        command += ["--timing", str(files["timing"])]
    if exclude_frames:
        command += ["--exclude-frames", str(exclude_frames)]
    if report:
        files["report"] = directory / "report.json"
        command += ["--report", str(files["report"])]
    if trace:
        files["trace"] = directory / "trace.json"
        command += ["--trace", str(files["trace"])]
    if scheduler:
        command.append(f"--{scheduler}")
    if coalesce_barriers:
        command.append("--coalesce-barriers")
    if inline_continuation:
        command.append("--inline-continuation")
    if batching_size is not None:
        command += ["--batching-size", str(batching_size)]
    if max_runtime is not None:
        command += ["--max-runtime", str(max_runtime)]
    command += [str(arg) for arg in extra_args]

    env = dict(os.environ)
    paths = [str(Path(p).resolve()) for p in python_path]
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))

    started = time.monotonic()
    interrupted = timed_out = False
    with files["stderr"].open("wb") as stderr:
        process = subprocess.Popen(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr, process_group=0)
        try:
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                _stop(process)
        except KeyboardInterrupt:
            interrupted = True
            _stop(process)
    elapsed = time.monotonic() - started

    stderr_text = files["stderr"].read_text(encoding="utf-8", errors="replace")
    result = RunResult(command=command, status=process.returncode, workdir=directory, stderr=stderr_text,
                       elapsed_s=elapsed, interrupted=interrupted)
    result.files = {role: path for role, path in files.items() if path.exists()}
    stopped = _STOPPED_BY.search(stderr_text)
    result.frames_completed = int(stopped.group(1)) if stopped else _count_completed_frames(files["log"])
    result.frame_latency = _read_frame_latency(files["log"])
    if result.status != 0:
        result.error = _error_message(result.status, stderr_text)
    if timed_out:
        result.error = f"{CORE_NAME} did not finish within {timeout} s and was stopped" + (
            f" ({result.error})" if result.error else "")
    _read_outputs(result)

    if interrupted:
        raise RunInterrupted(result)
    if check and result.error is not None:
        raise RunError(result.error, result)
    return result


def _stop(process: subprocess.Popen) -> None:
    """Asks the program to stop (it finishes its frames in flight and writes its files);
    kills it if it has not ended within the grace period."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    while True:
        try:
            process.wait(timeout=_STOP_GRACE_S)
            return
        except subprocess.TimeoutExpired:
            process.kill()
        except KeyboardInterrupt:
            # A second Ctrl-C: the user does not want to wait for the files.
            process.kill()


def _read_outputs(result: RunResult) -> None:
    """Parses the statistics and the report the run wrote; a file it could not parse leaves
    its field None and the reason in `error` (the files stay for a look)."""
    problems = []
    if "timing" in result.files:
        try:
            result.statistics = read_statistics(result.files["timing"])
        except ArvexError as error:
            problems.append(str(error))
    if "report" in result.files:
        try:
            result.report = json.loads(result.files["report"].read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            problems.append(f"cannot read report {result.files['report']}: {error}")
    if problems and result.error is None:
        result.error = "; ".join(problems)
