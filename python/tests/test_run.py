"""Runs through the real arvex-core (the `core` fixture): small graphs, a few dozen frames."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from arvex.errors import CoreNotFoundError, RunError
from arvex.graph import Graph
from arvex.runner import find_core, run

from conftest import REPOSITORY

PIPELINE = REPOSITORY / "examples" / "pipeline.json"


def test_a_run_returns_its_statistics_report_and_trace(core):
    result = run(PIPELINE, frames=40, slots=2, timing=True, report=True, trace=True, exclude_frames=4, core=core)
    try:
        assert result.ok and result.error is None
        assert result.frames_completed == 40
        assert set(result.files) == {"graph", "log", "stderr", "timing", "report", "trace"}
        assert json.loads(result.files["graph"].read_text()) == json.loads(PIPELINE.read_text())
        assert (result.statistics.total_frames, result.statistics.steady_frames) == (40, 36)
        assert sorted(result.statistics.tasks) == ["scale", "src", "sum"]
        assert result.report["summary"]["total_frames"] == 36
        assert [node["name"] for node in result.report["per_node"]] and {
            node["name"] for node in result.report["per_node"]} == {"src", "scale", "sum"}
        frame_ids, latencies = result.frame_latencies()
        assert sorted(frame_ids) == list(range(40)) and (latencies > 0).all()
        assert "40 frames completed" in result.summary()
    finally:
        result.cleanup()
    assert not result.workdir.exists()


def test_a_run_without_timing_still_reports_its_frame_latency(core, tmp_path):
    result = run(PIPELINE, frames=30, slots=2, exclude_frames=5, core=core, workdir=tmp_path)
    assert result.ok and result.statistics is None and result.report is None
    latency = result.frame_latency
    assert latency is not None and latency.frames == 25 and latency.measured_from == "slot taken"
    assert 0 < latency.p50_us <= latency.p99_us <= latency.max_us
    assert f"p99 {latency.p99_us:.1f} µs" in result.summary()


def test_a_graph_runs_itself_with_the_switches_the_report_suggests(core, tmp_path):
    graph = Graph.from_json(REPOSITORY / "examples" / "fanout_barrier.json")
    result = graph.run(frames=20, slots=2, coalesce_barriers=True, batching_size=64, core=core, workdir=tmp_path)
    assert result.ok and result.frames_completed == 20
    assert {"--coalesce-barriers", "--batching-size"} <= set(result.command)


def test_a_dict_graph_runs_in_the_directory_asked_for(core, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    graph = {"nodes": [{"name": "only", "function": "noop", "factor": 2, "args": []}]}
    result = run(graph, frames=5, core=core, workdir="runs/first")  # relative to the caller
    assert result.ok and result.frames_completed == 5
    assert result.workdir == tmp_path / "runs" / "first" and result.files["log"].parent == result.workdir
    assert "report" not in result.files and result.report is None and result.trace is None


@pytest.mark.parametrize("graph, extra_args, status, message", [
    ({"nodes": [{"name": "a", "function": "no_such_kernel", "args": []}]}, [], 101,
     "Function 'no_such_kernel' not found in registry"),
    ({"nodes": [{"name": "a", "function": "noop",
                 "args": [{"type": "$res", "predecessor": {"name": "ghost", "indexes": "0"}}]}]}, [], 101,
     "Unknown predecessor node 'ghost'"),
    ({"nodes": []}, ["--resolution-strategy", "bogus"], 1, "Unknown resolution strategy 'bogus'"),
    ({"nodes": []}, ["--no-such-option"], 2, "no-such-option"),
])
def test_a_failing_run_raises_the_programs_message(core, tmp_path, graph, extra_args, status, message):
    with pytest.raises(RunError, match=message) as raised:
        run(graph, extra_args=extra_args, core=core, workdir=tmp_path)
    assert raised.value.status == status
    assert message in raised.value.result.stderr


@pytest.mark.parametrize("script, message", [
    ("kill -TERM $$", "arvex-core was ended by SIGTERM"),
    ("exit 3", "arvex-core ended with status 3 and no message"),
    ("echo 'first line' >&2; echo 'second line' >&2; exit 1", "first line\nsecond line"),
])
def test_a_program_that_fails_without_a_message_of_its_own_is_described(tmp_path, script, message):
    program = TestFindingTheProgram.fake_core(tmp_path / "bin" / "arvex-core", script)
    with pytest.raises(RunError) as raised:
        run({"nodes": []}, core=program, workdir=tmp_path / "run")
    assert str(raised.value) == message


def test_without_check_a_failure_is_returned(core, tmp_path):
    result = run({"nodes": [{"name": "a", "function": "nope", "args": []}]}, core=core, workdir=tmp_path, check=False)
    assert result.status == 101 and not result.ok and "'nope' not found" in result.error


def test_a_run_past_its_timeout_is_stopped_and_raises(core, tmp_path):
    with pytest.raises(RunError, match="did not finish within 1 s") as raised:
        run(PIPELINE, frames=10**12, core=core, workdir=tmp_path, timeout=1)
    # Stopped with one SIGINT: a clean stop once the run is under way, the signal's default
    # action while a loaded machine is still starting the program. Either way it has ended.
    assert raised.value.status in (128 + signal.SIGINT, -signal.SIGINT)


def test_python_kernels_load_their_modules_from_the_python_path(core):
    example = REPOSITORY / "examples" / "python"
    result = run(example / "python_pipeline.json", frames=3, python_path=[example], core=core)
    try:
        assert result.ok and result.frames_completed == 3
        assert "python report" in result.files["log"].read_text()
    finally:
        result.cleanup()


def test_ctrl_c_stops_the_program_cleanly_and_keeps_its_files(core, tmp_path):
    # A Python process runs an endless graph; SIGINT to it alone, as a terminal's Ctrl-C would.
    script = tmp_path / "endless.py"
    script.write_text(
        "import sys\n"
        "from arvex.runner import run, RunInterrupted\n"
        "try:\n"
        f"    run({str(PIPELINE)!r}, frames=10**12, report=True, core={str(core)!r}, workdir={str(tmp_path / 'run')!r})\n"
        "except RunInterrupted as stopped:\n"
        "    r = stopped.result\n"
        "    print(r.status, r.interrupted, r.frames_completed, r.report is not None)\n"
        "    sys.exit(0)\n"
        "sys.exit('the run ended without an interrupt')\n")
    env = dict(os.environ, PYTHONPATH=str(REPOSITORY / "python"))
    process = subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE, text=True)
    log = tmp_path / "run" / "arvex.log"
    deadline = time.monotonic() + 60
    while b"slot completed" not in (log.read_bytes() if log.exists() else b""):
        assert process.poll() is None and time.monotonic() < deadline, "the run never started"
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=120)
    assert process.returncode == 0
    status, interrupted, frames, has_report = out.split()
    assert (int(status), interrupted, has_report) == (128 + signal.SIGINT, "True", "True")
    assert int(frames) > 0


class TestFindingTheProgram:
    @staticmethod
    def fake_core(path: Path, script: str = "") -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#!/bin/sh\n{script}\n")
        path.chmod(0o755)
        return path

    def test_an_explicit_path_wins_and_must_be_executable(self, tmp_path, monkeypatch):
        monkeypatch.setenv("ARVEX_CORE", str(self.fake_core(tmp_path / "env" / "arvex-core")))
        explicit = self.fake_core(tmp_path / "explicit" / "arvex-core")
        assert find_core(explicit) == explicit
        with pytest.raises(CoreNotFoundError, match="not an executable"):
            find_core(tmp_path / "missing")

    def test_the_environment_comes_before_path(self, tmp_path, monkeypatch):
        monkeypatch.setenv("PATH", str(self.fake_core(tmp_path / "bin" / "arvex-core").parent))
        monkeypatch.setenv("ARVEX_CORE", str(self.fake_core(tmp_path / "env" / "arvex-core")))
        assert find_core() == tmp_path / "env" / "arvex-core"
        monkeypatch.chdir(tmp_path)
        monkeypatch.setenv("ARVEX_CORE", "env/arvex-core")
        assert find_core() == tmp_path / "env" / "arvex-core"  # absolute: runs start elsewhere
        monkeypatch.setenv("ARVEX_CORE", str(tmp_path / "nowhere"))
        with pytest.raises(CoreNotFoundError, match="ARVEX_CORE="):
            find_core()
        monkeypatch.delenv("ARVEX_CORE")
        assert find_core() == tmp_path / "bin" / "arvex-core"

    def test_a_build_tree_is_found_from_the_working_directory(self, tmp_path, monkeypatch):
        monkeypatch.delenv("ARVEX_CORE", raising=False)
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
        monkeypatch.setattr("arvex.runner.__file__", str(tmp_path / "site" / "arvex" / "runner.py"))
        debug = self.fake_core(tmp_path / "checkout" / "build" / "debug" / "src" / "program" / "arvex-core")
        (tmp_path / "checkout" / "examples").mkdir()
        monkeypatch.chdir(tmp_path / "checkout" / "examples")
        assert find_core() == debug
        release = self.fake_core(tmp_path / "checkout" / "build" / "release" / "src" / "program" / "arvex-core")
        assert find_core() == release
        # The system's temporary directory: tmp_path itself may lie inside a build tree.
        with tempfile.TemporaryDirectory() as elsewhere:
            monkeypatch.chdir(elsewhere)
            with pytest.raises(CoreNotFoundError, match="make demo"):
                find_core()
