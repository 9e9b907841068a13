import os
import subprocess
import sys
from pathlib import Path

import pytest

from arvex.__main__ import main

PACKAGE_ROOT = Path(__file__).resolve().parents[1]
DATA = PACKAGE_ROOT / "tests" / "data"
REPORT = DATA / "fanout_barrier.report.json"
TRACE = DATA / "fanout_barrier.trace.json"


def arvex(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    """`python3 -m arvex ARGS` as a user runs it, from `cwd`."""
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    return subprocess.run([sys.executable, "-m", "arvex", *map(str, args)], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=120)


def test_plot_prints_the_paths_written_and_names_the_skips(tmp_path):
    run = arvex("plot", REPORT, "-o", "plots", "--format", "svg", cwd=tmp_path)
    assert run.returncode == 0
    assert run.stdout.splitlines() == ["plots/node_times.svg", "plots/worker_utilisation.svg"]
    assert all((tmp_path / line).read_text(encoding="utf-8").startswith("<?xml") for line in run.stdout.splitlines())
    assert run.stderr == "arvex plot: skipped latency, latency_over_frames, gantt: these plots need --trace\n"


def test_a_missing_report_is_one_line_and_status_1(tmp_path):
    run = arvex("plot", "nowhere.json", "-o", "plots", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.startswith("arvex plot: cannot read report nowhere.json")
    assert run.stderr.count("\n") == 1
    assert not (tmp_path / "plots").exists()


def test_an_unknown_option_is_a_usage_error(tmp_path):
    run = arvex("plot", REPORT, "-o", "plots", "--colour", "red", cwd=tmp_path)
    assert run.returncode == 2
    assert "unrecognized arguments: --colour" in run.stderr


@pytest.mark.parametrize(("args", "message"), [
    (["plot", str(DATA / "fanout_barrier.stats.txt")], "fanout_barrier.stats.txt is not a performance report: not JSON"),
    (["plot", str(REPORT), "--trace", str(REPORT)], "fanout_barrier.report.json is not a trace: no traceEvents list"),
    (["plot", str(REPORT), "--trace", str(TRACE), "--frames", "500-510"], "no kernel calls in frames 500-510"),
], ids=["report not json", "trace not a trace", "window without calls"])
def test_bad_inputs_are_one_line_and_status_1(tmp_path, capsys, args, message):
    assert main([*args, "-o", str(tmp_path / "plots")]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("arvex plot: ") and message in err
    assert err.count("\n") == 1 and "Traceback" not in err
    assert not (tmp_path / "plots").exists()


def test_an_output_that_is_a_file_is_refused(tmp_path, capsys):
    (tmp_path / "taken").write_text("", encoding="utf-8")
    assert main(["plot", str(REPORT), "-o", str(tmp_path / "taken")]) == 1
    assert "taken: not a directory" in capsys.readouterr().err


@pytest.mark.parametrize(("args", "message"), [
    ([], "required: COMMAND"),
    (["plot", str(REPORT)], "required: -o"),
    (["plot", str(REPORT), "-o", "x", "--format", "jpg"], "invalid choice: 'jpg'"),
    (["plot", str(REPORT), "-o", "x", "--trace", str(TRACE), "--frames", "3-1"], "ends before it starts"),
    (["plot", str(REPORT), "-o", "x", "--trace", str(TRACE), "--frames", "ten"], "not a frame window"),
    (["plot", str(REPORT), "-o", "x", "--frames", "1-3"], "--frames needs --trace"),
], ids=["no command", "no output", "bad format", "reversed window", "bad window", "window without trace"])
def test_usage_errors_exit_2(capsys, args, message):
    with pytest.raises(SystemExit) as stopped:
        main(args)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err


@pytest.fixture
def asked(monkeypatch):
    """What the command hands to write_plots, which draws nothing here."""
    import arvex.plots

    calls = []

    def write_plots(*args, **kwargs):
        calls.append((args, kwargs))
        return arvex.plots.WrittenPlots()

    monkeypatch.setattr(arvex.plots, "write_plots", write_plots)
    return calls


@pytest.mark.parametrize(("text", "window"), [("10-13", (10, 13)), ("7", (7, 7)), (" 2 - 4 ", (2, 4))])
def test_the_inputs_and_an_inclusive_window_reach_the_plots(asked, text, window):
    assert main(["plot", "r.json", "--trace", "t.json", "-o", "out", "--frames", text]) == 0
    assert asked == [(("r.json", "out"), {"trace": "t.json", "fmt": "png", "frames": window})]
